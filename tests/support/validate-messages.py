#!/usr/bin/python3
"""Validates protocol messages against the JSON Schemas in schemas/.

Reads a JSON array from standard input, each item {"name": ..., "schema":
"grant.schema.json", "message": {...}}; prints each message that does not
validate, with why, and exits 1 when any did not."""
import json
import pathlib
import sys

import jsonschema

schemas = pathlib.Path(sys.argv[1])
failures = 0
for item in json.load(sys.stdin):
    schema = json.loads((schemas / item["schema"]).read_text())
    jsonschema.Draft7Validator.check_schema(schema)
    errors = sorted(jsonschema.Draft7Validator(schema).iter_errors(item["message"]), key=str)
    for error in errors:
        failures += 1
        print(f'{item["name"]} ({item["schema"]}): {error.message} at {list(error.absolute_path)}')
sys.exit(1 if failures else 0)
