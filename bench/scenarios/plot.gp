# Install and update figures of the last bench/run.sh against the peers.
# usage: gnuplot -e "table='table.tsv'; out='performance.png'" plot.gp
set terminal pngcairo size 1000,520 font "DejaVu Sans,10" background rgb "white"
set output out
set datafile separator "\t"
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.85 border -1
set boxwidth 0.8
set grid ytics
set xtics rotate by 30 right noenhanced
set bmargin 9
set lmargin 14
set key off
set multiplot layout 1,2 title "2 GiB release from nginx on 127.0.0.1 (medians)"
set title "wall time, s"
set yrange [0:*]
plot table using 2:xtic(1) skip 1 linecolor rgb "#3b6ea5"
set title "bytes sent by nginx, MB (log scale)"
set logscale y
set yrange [1:*]
plot table using 3:xtic(1) skip 1 linecolor rgb "#c0703a"
unset multiplot
