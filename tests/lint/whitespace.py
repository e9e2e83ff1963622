"""Checks the whitespace rules of .editorconfig on text files: UTF-8, LF line
ends, a final newline, no trailing blanks (but in Markdown, where two are a
line break) and no tabs in indentation. Binary files are skipped.

    whitespace.py FILE...
"""
import sys


def problems_of(path):
    data = open(path, "rb").read()
    if not data or b"\0" in data:
        return []
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError:
        return ["%s: not UTF-8" % path]
    found = []
    if "\r" in text:
        found.append("%s: CR line ends" % path)
    if not text.endswith("\n"):
        found.append("%s: no newline at the end" % path)
    for number, line in enumerate(text.split("\n"), 1):
        if line != line.rstrip(" \t") and not path.endswith(".md"):
            found.append("%s:%d: blanks at the end of the line" % (path, number))
        if line[:len(line) - len(line.lstrip(" \t"))].count("\t"):
            found.append("%s:%d: a tab in the indentation" % (path, number))
    return found


def main():
    problems = [p for path in sys.argv[1:] for p in problems_of(path)]
    for problem in problems:
        print(problem, file=sys.stderr)
    return 1 if problems else 0


sys.exit(main())
