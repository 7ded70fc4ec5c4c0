#!/usr/bin/env python3
"""Checks a results document against the written schema.

    validate_results.py SCHEMA DOCUMENT

Exit 0 when it is valid JSON and matches; 1 with every mismatch on stderr; 2 when the schema
itself is wrong or a file cannot be read.
"""
import json
import sys

import jsonschema


def main(schema_file, document_file):
    try:
        with open(schema_file, encoding="utf-8") as f:
            schema = json.load(f)
        jsonschema.Draft202012Validator.check_schema(schema)
        # Strict UTF-8: a document that is not is a fault of the writer, not something to repair.
        with open(document_file, "rb") as f:
            document = json.loads(f.read().decode("utf-8", errors="strict"))
    except (OSError, ValueError, jsonschema.SchemaError) as error:
        print(f"validate_results: {error}", file=sys.stderr)
        return 2 if not isinstance(error, ValueError) else 1
    errors = sorted(jsonschema.Draft202012Validator(schema).iter_errors(document), key=str)
    for error in errors:
        where = "/".join(str(part) for part in error.absolute_path)
        print(f"validate_results: at /{where}: {error.message}", file=sys.stderr)
    return 1 if errors else 0


if __name__ == "__main__":
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    sys.exit(main(sys.argv[1], sys.argv[2]))
