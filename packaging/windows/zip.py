#!/usr/bin/python3
"""Packs files into a zip that is the same bytes wherever and whenever it is made.

  zip.py OUT.zip DIR NAME...

The entries are NAME... from DIR, in that order, at the top of the archive,
each deflated and dated SOURCE_DATE_EPOCH (UTC; a zip's time has two-second
steps and starts in 1980), with no extra fields and no owner or permissions
of the machine that made it.
"""

import datetime
import os
import sys
import zipfile


def main():
    out, folder, names = sys.argv[1], sys.argv[2], sys.argv[3:]
    epoch = os.environ.get("SOURCE_DATE_EPOCH")
    if not epoch or not names:
        sys.exit("zip.py: needs SOURCE_DATE_EPOCH and the names to pack")
    when = datetime.datetime.fromtimestamp(int(epoch), datetime.timezone.utc)
    stamp = max((when.year, when.month, when.day, when.hour, when.minute, when.second), (1980, 1, 1, 0, 0, 0))
    with zipfile.ZipFile(out, "w") as archive:
        for name in names:
            entry = zipfile.ZipInfo(name, date_time=stamp)
            entry.compress_type = zipfile.ZIP_DEFLATED
            entry.create_system = 0  # MS-DOS: attributes as Windows reads them
            entry.external_attr = 0x20  # FILE_ATTRIBUTE_ARCHIVE
            with open(os.path.join(folder, name), "rb") as f:
                archive.writestr(entry, f.read(), compresslevel=9)


if __name__ == "__main__":
    main()
