#!/usr/bin/env python3
"""Reads a trace of `strace -f -y -s 4096 -e trace=%file` and lists every call that writes, makes,
renames or deletes a file system object outside the folders allowed.
    CheckFileWrites.py TRACE START_FOLDER ALLOWED...
START_FOLDER is the folder the traced program started in (relative paths are resolved against it
and the folders it changed to). Exit status 1 when a call wrote outside, 0 otherwise."""
import os
import re
import sys

QUOTED = r'"((?:[^"\\]|\\.)*)"'
# A directory descriptor, with the folder it names when strace -y could tell it.
DIRFD = r'(?:AT_FDCWD|-?\d+)(?:<([^>]*)>)?'
WRITE_FLAGS = ('O_WRONLY', 'O_RDWR', 'O_CREAT', 'O_TRUNC', 'O_APPEND')
# Calls whose every quoted path is written (made, renamed, deleted or changed).
PATH_CALLS = {'mkdir', 'rmdir', 'unlink', 'rename', 'link', 'symlink', 'truncate', 'chmod', 'chown',
              'lchown', 'utime', 'utimes', 'mknod', 'setxattr', 'lsetxattr', 'removexattr',
              'lremovexattr', 'creat'}
AT_CALLS = {'mkdirat', 'unlinkat', 'renameat', 'renameat2', 'linkat', 'symlinkat', 'fchmodat',
            'fchownat', 'utimensat', 'mknodat', 'futimesat'}
OPEN_CALLS = {'open', 'openat', 'openat2'}


def unescape(text):
    return text.encode('latin-1', 'backslashreplace').decode('unicode_escape').encode('latin-1').decode(
        'utf-8', 'replace')


def main():
    trace, start, allowed = sys.argv[1], sys.argv[2], [os.path.realpath(a) for a in sys.argv[3:]]
    cwd = {}
    outside = []

    def resolve(pid, base, path):
        if not path.startswith('/'):
            path = os.path.join(base or cwd.get(pid, start), path)
        return os.path.normpath(path)

    def check(line, path):
        # A folder the run may write in, or one of its parents being looked at, is fine.
        real = os.path.realpath(path)
        if any(real == root or real.startswith(root + '/') for root in allowed):
            return
        if real.startswith('/dev/') or real.startswith('/proc/'):
            return
        outside.append(line.rstrip())

    pattern = re.compile(r'^(?:\[pid\s+)?(\d+)\]?\s+(\w+)\((.*)')
    for line in open(trace, encoding='latin-1'):
        match = pattern.match(line)
        if not match or '<... ' in line:
            continue
        pid, call, rest = match.group(1), match.group(2), match.group(3)
        failed = re.search(r'\)\s+=\s+-1 ', rest) is not None
        if call == 'chdir' and not failed:
            paths = re.findall(QUOTED, rest)
            if paths:
                cwd[pid] = resolve(pid, None, unescape(paths[0]))
            continue
        if failed:
            continue
        if call in OPEN_CALLS:
            opened = re.match((DIRFD + r',\s*' if call != 'open' else '()') + QUOTED + r',\s*([A-Z_|]+)', rest)
            if opened and any(flag in opened.group(3).split('|') for flag in WRITE_FLAGS):
                check(line, resolve(pid, opened.group(1), unescape(opened.group(2))))
        elif call in PATH_CALLS:
            for path in re.findall(QUOTED, rest):
                check(line, resolve(pid, None, unescape(path)))
        elif call in AT_CALLS:
            for at in re.finditer(DIRFD + r',\s*' + QUOTED, rest):
                check(line, resolve(pid, at.group(1), unescape(at.group(2))))
    for line in outside:
        print(line)
    return 1 if outside else 0


if __name__ == '__main__':
    sys.exit(main())
