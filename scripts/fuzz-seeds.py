#!/usr/bin/env python3
"""Writes the small seed corpora of the fuzz targets that damage a database
set (fuzz/db_harness.h gives the form of a change) and of the one-field query
parser into fuzz/corpus/<target>/. Run again after the form changes."""
import hashlib
import os
import struct

here = os.path.dirname(os.path.abspath(__file__))
corpus = os.path.join(here, "..", "fuzz", "corpus")


def patch(target, offset, data):
    return bytes([target & 0x7F]) + struct.pack("<I", offset)[:3] + bytes([len(data)]) + data


def whole(target, data):
    return bytes([0x80 | (target & 0x7F)]) + struct.pack("<H", len(data)) + data


def write(name, seeds):
    folder = os.path.join(corpus, name)
    os.makedirs(folder, exist_ok=True)
    for old in os.listdir(folder):
        os.remove(os.path.join(folder, old))
    for seed in seeds:
        digest = hashlib.sha1(seed).hexdigest()
        with open(os.path.join(folder, digest), "wb") as f:
            f.write(seed)


big = struct.pack("<I", 0xFFFFFFF0)
one = struct.pack("<I", 1)

# Whole containers: header words, the files table's first entries, the FAT,
# the first clusters of data; a file cut short or replaced by a little noise.
database_set = [b""]
for role in range(4):
    for offset in (8, 16, 20, 1024, 2048, 2056, 2064, 3072, 4096):
        database_set.append(patch(role, offset, big))
    database_set.append(patch(role, 2048, one))
    database_set.append(whole(role, b""))
    database_set.append(whole(role, bytes(range(64))))
write("fuzz_database_set", database_set)

# The same damage to the set of a database made through SQL, opened through
# the programming interface: its schema lives in the system tables.
sql_set = [b""]
for role in range(4):
    for offset in (8, 16, 1024, 2048, 3072, 4096, 6144):
        sql_set.append(patch(role, offset, big))
    sql_set.append(patch(role, 2048, one))
    sql_set.append(whole(role, b""))
write("fuzz_sql_dbset", sql_set)

# Embedded files one by one (the target picks the file): their first words,
# the counts of index and VarChar pages, a file cut to a few bytes.
table_files = []
for target in range(32):
    table_files.append(patch(target, 0, big))
    table_files.append(patch(target, 2048 + 1024 + 2, b"\xff\xff"))
write("fuzz_table_files", table_files)

# Sort maps: entry 0, ranks beyond the records, a map of the wrong length.
sortmap = []
for target in range(3):
    sortmap.append(patch(target, 0, one))
    sortmap.append(patch(target, 4, big))
    sortmap.append(patch(target, 40, big + big))
    sortmap.append(whole(target, one * 5))
    sortmap.append(whole(target, b""))
write("fuzz_sortmap", sortmap)

# Query texts for each field (the first byte picks it).
texts = [b"5", b"= 3", b"> 2 AND < 6", b">= 1 <= 4", b"NOT NULL", b"= NULL OR 2", b"NOT 3",
         b"'s1'", b"s", b"== a.*", b"== (", b"'it\\'s' OR s2", b"> AND", b"< 7 AND >"]
queryparser = [bytes([i % 7]) + text for i, text in enumerate(texts * 2)]
write("fuzz_queryparser", queryparser)
