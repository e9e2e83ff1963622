"""Checks the comments that silence a linter: each must name what it silences,
and each must still silence something, so that none outlives its reason.

    suppressions.py ROOT --shell FILE... --python FILE... --cpp FILE...

- shellcheck: `# shellcheck disable=SC1234 # reason` needs the reason, and
  each code must be reported once the directive no longer names it;
- flake8: `# noqa: E402` must name its codes, each reported on that line when
  flake8 ignores noqa comments; `# flake8: noqa` for a whole file is refused;
- clang-tidy: NOLINT, NOLINTNEXTLINE and NOLINTBEGIN must name checks that
  .clang-tidy enables (clang-tidy 16 cannot report an unused one itself).
eslint reports its own unused directives (reportUnusedDisableDirectives).
"""
import argparse
import fnmatch
import json
import re
import subprocess
import sys
import tokenize

SHELLCHECK_DIRECTIVE = re.compile(r"#\s*shellcheck\s+disable=([A-Z0-9,]+)(.*)$")
NOQA = re.compile(r"#\s*noqa(?::\s*([A-Z0-9, ]+))?", re.I)
FILE_NOQA = re.compile(r"#\s*flake8[:=]\s*noqa", re.I)
NOLINT = re.compile(r"NOLINT(NEXTLINE|BEGIN|END)?(\(([^)]*)\))?")


def shellcheck_codes(text):
    run = subprocess.run(["shellcheck", "-s", "bash", "-f", "json1", "-"], input=text,
                         capture_output=True, text=True)
    return ["SC%d" % c["code"] for c in json.loads(run.stdout or '{"comments": []}')["comments"]]


def check_shell(path, problems):
    lines = open(path).read().split("\n")
    for number, line in enumerate(lines, 1):
        found = SHELLCHECK_DIRECTIVE.search(line)
        if not found:
            continue
        codes = found.group(1).split(",")
        if not re.match(r"\s*#\s*\S", found.group(2)):
            problems.append("%s:%d: say why after the codes: # shellcheck disable=%s # reason"
                            % (path, number, found.group(1)))
        baseline = shellcheck_codes("\n".join(lines)).count
        for code in codes:
            rest = [c for c in codes if c != code]
            kept = "# shellcheck disable=" + ",".join(rest) if rest else "#"
            without = line[:found.start()] + kept + found.group(2)
            trial = lines[:number - 1] + [without] + lines[number:]
            if shellcheck_codes("\n".join(trial)).count(code) <= baseline(code):
                problems.append("%s:%d: %s is not reported there any more; drop it" % (path, number, code))


def comments(path):
    """The comments of a Python file, with their line numbers."""
    with open(path, "rb") as f:
        for token in tokenize.tokenize(f.readline):
            if token.type == tokenize.COMMENT:
                yield token.start[0], token.string


def check_python(files, problems):
    run = subprocess.run(["flake8", "--disable-noqa", "--format=%(path)s:%(row)d:%(code)s"] + files,
                         capture_output=True, text=True)
    reported = set(run.stdout.split())
    for path in files:
        for number, comment in comments(path):
            if FILE_NOQA.search(comment):
                problems.append("%s:%d: silence single lines, by code, not the whole file" % (path, number))
                continue
            found = NOQA.search(comment)
            if not found:
                continue
            if not found.group(1):
                problems.append("%s:%d: name the codes: # noqa: E402" % (path, number))
                continue
            for code in re.findall(r"[A-Z]+[0-9]+", found.group(1)):
                if "%s:%d:%s" % (path, number, code) not in reported:
                    problems.append("%s:%d: %s is not reported there any more; drop it" % (path, number, code))


def enabled_checks(root):
    text = open(root + "/.clang-tidy").read()
    block = re.search(r"^Checks:\s*>-?\s*\n((?:\s+.*\n)+)", text, re.M)
    return [c.strip() for c in block.group(1).replace("\n", " ").split(",") if c.strip()]


def check_cpp(root, files, problems):
    patterns = enabled_checks(root)
    for path in files:
        for number, line in enumerate(open(path, errors="replace"), 1):
            for found in NOLINT.finditer(line):
                if found.group(1) == "END":
                    continue
                names = [n.strip() for n in (found.group(3) or "").split(",") if n.strip()]
                if not names:
                    problems.append("%s:%d: name the checks: NOLINT(check-name)" % (path, number))
                for name in names:
                    on = [p for p in patterns if not p.startswith("-") and fnmatch.fnmatch(name, p)]
                    off = [p for p in patterns if p.startswith("-") and fnmatch.fnmatch(name, p[1:])]
                    if not on or (off and patterns.index(off[-1]) > patterns.index(on[-1])):
                        problems.append("%s:%d: %s is not among the checks of .clang-tidy" % (path, number, name))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("root")
    parser.add_argument("--shell", nargs="*", default=[])
    parser.add_argument("--python", nargs="*", default=[])
    parser.add_argument("--cpp", nargs="*", default=[])
    args = parser.parse_args()
    problems = []
    for path in args.shell:
        check_shell(path, problems)
    if args.python:
        check_python(args.python, problems)
    check_cpp(args.root, args.cpp, problems)
    for problem in problems:
        print(problem, file=sys.stderr)
    return 1 if problems else 0


sys.exit(main())
