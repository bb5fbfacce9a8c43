# SPDX-License-Identifier: MIT
"""The project's JSON schemas (schemas/, draft 2020-12), for the tests that
hold what the command and the fact write to them, with Debian's
python3-jsonschema."""

import json
import os
import unittest

SCHEMAS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "schemas")


def validator(name):
    """A function that raises where a document does not follow schema
    `name` (report-1, inventory-1, change-1, fact-1); skips the test
    without jsonschema."""
    try:
        import jsonschema
    except ImportError:
        raise unittest.SkipTest("jsonschema not found (Debian: python3-jsonschema)")
    store = {}
    for f in os.listdir(SCHEMAS):
        if f.endswith(".schema.json"):
            with open(os.path.join(SCHEMAS, f)) as g:
                doc = json.load(g)
            jsonschema.Draft202012Validator.check_schema(doc)
            store[doc["$id"]] = doc
    with open(os.path.join(SCHEMAS, name + ".schema.json")) as f:
        schema = json.load(f)
    check = jsonschema.Draft202012Validator(schema, resolver=jsonschema.RefResolver.from_schema(schema, store=store))

    def validate(doc, what=""):
        errors = sorted(check.iter_errors(doc), key=lambda e: list(e.absolute_path))
        if errors:
            raise AssertionError(f"{what}: not {name}: " + "; ".join(
                f"{'/'.join(map(str, e.absolute_path))}: {e.message[:300]}" for e in errors[:5]))
    return validate
