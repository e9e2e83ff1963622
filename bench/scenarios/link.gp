# Time against round trip for the long-link scenario of bench/run.sh: one
# panel per release and cap, one line per subject, from the data files
# report.py writes (each starts with a comment line holding its title).
# usage: gnuplot -e "$(cat DIR/link-panels.txt); dir='DIR'; out='performance-link.png'" link.gp
set terminal pngcairo size 1400,820 font "DejaVu Sans,10" background rgb "white"
set output out
set datafile separator "\t"
set datafile missing "NaN"
set key below horizontal noenhanced
set grid
set logscale y
set xlabel "round trip, ms"
set ylabel "wall time, s (log scale)"
set offsets 5, 5, 0, 0
set multiplot layout rows, cols title "Through talvenor-link-proxy: half the round trip of delay each way, the cap on each connection (medians)"
do for [i = 1:words(panels)] {
    file = dir . "/" . word(panels, i) . ".tsv"
    set title system("head -n 1 '" . file . "' | cut -c3-") noenhanced
    plot for [c = 2:4] file using 1:c with linespoints linewidth 2 pointtype 7 title columnheader(c)
}
unset multiplot
