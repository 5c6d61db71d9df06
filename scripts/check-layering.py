#!/usr/bin/env python3
"""Checks that the library's folders stay layers.

Each folder of LicenseServerLib is a layer. A file may include headers of its
own folder and of the layers below it; folders on one level (pages, admin) do
not include each other. Prints every include that runs against the order and
exits 1 if there is one.

    scripts/check-layering.py [source root]
"""
import os
import re
import sys

# Lowest first; names on one line are one level.
LAYERS = [
    ['base'],
    ['http'],
    ['licenses'],
    ['seats'],
    ['lease'],
    ['monitoring'],
    ['usage'],
    ['cluster'],
    ['pages', 'admin'],
    ['server'],
]
GENERATED = {'Version.h': 'base'}  # configured into the build directory
LEVEL = {folder: level for level, folders in enumerate(LAYERS) for folder in folders}
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.MULTILINE)


def folder_of_header(library, including_dir, name):
    """The layer a quoted include names, or None when it is not the library's."""
    for base in (including_dir, library):
        path = os.path.normpath(os.path.join(base, name))
        if os.path.isfile(path):
            relative = os.path.relpath(path, library)
            return relative.split(os.sep)[0] if os.sep in relative else ''
    return GENERATED.get(name)


def violations(root):
    library = os.path.join(root, 'LicenseServerLib')
    found = []
    for directory, _, files in sorted(os.walk(library)):
        folder = os.path.relpath(directory, library).split(os.sep)[0]
        for name in sorted(files):
            if not name.endswith(('.h', '.cpp')):
                continue
            where = os.path.relpath(os.path.join(directory, name), root)
            if folder not in LEVEL:
                found.append(f'{where}: a file outside the layers ({", ".join(LEVEL)})')
                continue
            with open(os.path.join(directory, name), encoding='utf-8') as source:
                text = source.read()
            for included in INCLUDE.findall(text):
                target = folder_of_header(library, directory, included)
                if target is None or target == folder:
                    continue
                if target not in LEVEL:
                    found.append(f'{where}: includes "{included}", which is outside the layers')
                elif LEVEL[target] >= LEVEL[folder]:
                    found.append(f'{where}: includes "{included}": {folder}/ may not include {target}/')
    return found


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), '..')
    found = violations(os.path.abspath(root))
    for line in found:
        print(line)
    if found:
        print(f'{len(found)} include(s) against the layering: ' +
              ' <- '.join('{' + ', '.join(f) + '}' if len(f) > 1 else f[0] for f in LAYERS))
        return 1
    print('The layering holds.')
    return 0


if __name__ == '__main__':
    sys.exit(main())
