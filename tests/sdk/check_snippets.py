#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Every ```c and ```cpp block of README.md and docs/*.md compiles against an
installed tree, as a reader would paste it into a file of their own; or it
is marked as a fragment, with its reason, on the line directly above its
opening fence:

    <!-- fragment: <reason> -->

The documents are read when the test runs, so a block added to any of them
is checked on the next run. A block's `#include "x.h"` is looked up in the
folders of examples/, which the documents quote.

usage: check_snippets.py SOURCE_DIR TREE WORK_DIR CC CXX
"""
import concurrent.futures
import pathlib
import re
import subprocess
import sys

FENCE = re.compile(r'^(\s*)```\s*([A-Za-z0-9_+-]*)\s*$')
FRAGMENT = re.compile(r'^\s*<!--\s*fragment:(.*?)-->\s*$')
LOCAL_INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
FLAGS = {
    'c': ['-std=c99', '-Wall', '-Wextra', '-pedantic', '-Werror'],
    'cpp': ['-std=c++17', '-Wall', '-Wextra', '-pedantic', '-Werror'],
}


def blocks(path, name, problems):
    """(line, language, text, fragment reason or None) of each c/cpp block."""
    lines = path.read_text(encoding='utf-8').splitlines()
    found = []
    i = 0
    while i < len(lines):
        m = FENCE.match(lines[i])
        marker = FRAGMENT.match(lines[i - 1]) if i > 0 else None
        if not m:
            if FRAGMENT.match(lines[i]) and not (i + 1 < len(lines) and FENCE.match(lines[i + 1])):
                problems.append(f'{name}:{i + 1}: a fragment mark with no code block below it')
            i += 1
            continue
        indent, language = m.group(1), m.group(2)
        end = i + 1
        while end < len(lines) and not re.match(r'^\s*```\s*$', lines[end]):
            end += 1
        if language in FLAGS:
            reason = marker.group(1).strip() if marker else None
            if marker and not reason:
                problems.append(f'{name}:{i + 1}: a fragment mark without its reason')
            body = '\n'.join(l[len(indent):] if l.startswith(indent) else l
                             for l in lines[i + 1:end])
            found.append((i + 1, language, body + '\n', reason))
        elif marker:
            problems.append(f'{name}:{i + 1}: a fragment mark on a ```{language} block')
        i = end + 1
    return found


def main():
    if len(sys.argv) != 6:
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        return 2
    source, tree, work = (pathlib.Path(a) for a in sys.argv[1:4])
    compilers = {'c': sys.argv[4], 'cpp': sys.argv[5]}
    work.mkdir(parents=True, exist_ok=True)
    examples = [d for d in sorted((source / 'examples').iterdir()) if d.is_dir()]

    documents = [source / 'README.md'] + sorted((source / 'docs').glob('*.md'))
    problems, jobs = [], []
    for doc in documents:
        for line, language, body, reason in blocks(doc, doc.relative_to(source), problems):
            where = f'{doc.relative_to(source)}:{line}'
            if reason is not None:
                if reason:
                    print(f'fragment: {where} ({language}): {reason}')
                continue
            name = re.sub(r'[^A-Za-z0-9]+', '_', f'{doc.stem}_{line}')
            unit = work / f'{name}.{language}'
            unit.write_text(body, encoding='utf-8')
            includes = ['-I', str(tree / 'include')]
            for header in LOCAL_INCLUDE.findall(body):
                includes += [a for d in examples if (d / header).is_file() for a in ('-I', str(d))]
            command = [compilers[language], *FLAGS[language], *includes,
                       '-c', str(unit), '-o', str(unit.with_suffix('.o'))]
            jobs.append((where, language, command))

    def compile_one(job):
        where, language, command = job
        run = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        return where, language, run.returncode, run.stdout

    failed = 0
    with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
        for where, language, status, output in pool.map(compile_one, jobs):
            if status == 0:
                print(f'ok:   {where} ({language}) compiles')
            else:
                failed += 1
                print(f'FAIL: {where} ({language}) does not compile:')
                for text in output.splitlines()[:25]:
                    print(f'        {text}')
    for problem in problems:
        failed += 1
        print(f'FAIL: {problem}')
    if not jobs:
        failed += 1
        print('FAIL: no c or cpp block to compile in README.md and docs/*.md')
    if failed:
        print(f'snippets: {failed} check(s) failed')
        return 1
    print(f'snippets: all {len(jobs)} blocks compile')
    return 0


if __name__ == '__main__':
    sys.exit(main())
