#!/usr/bin/env python3
"""Checks JSON lines of tolvek-upgrade-cli against the schemas of schema/.

Each line is validated against the schema its "event" or "document" names (a JSON array is the
history's listing, document-history.json); a line that names neither, or a kind without a schema,
fails. Every object in a valid line is then given a field no
schema knows, and that copy must fail: so a field added to the program without its schema change
cannot pass here, and neither can a schema that is not closed.

    validate_json_lines.py --schemas DIR [--expect-invalid] [--require-lines] PATH...

PATH is a file of JSON lines or a folder of *.jsonl files. --expect-invalid turns the check round:
every line must fail (the table of known-bad lines). Exit status 0 when all is as expected.
"""
import argparse
import copy
import json
import os
import sys

import jsonschema

PROBE = "zz_field_without_schema"


def load_schemas(folder):
    schemas = {}
    for name in sorted(os.listdir(folder)):
        if name.endswith(".json"):
            with open(os.path.join(folder, name), encoding="utf-8") as f:
                schemas[name] = json.load(f)
    return schemas


def make_validators(schemas):
    """A validator per document and event kind; references between the files resolve offline."""
    cls = jsonschema.Draft202012Validator
    for schema in schemas.values():
        cls.check_schema(schema)
    try:
        from referencing import Registry, Resource

        registry = Registry().with_resources(
            (s["$id"], Resource.from_contents(s)) for s in schemas.values())

        def make(schema):
            return cls(schema, registry=registry)
    except ImportError:  # jsonschema before 4.18 (Debian 12's 4.10)
        store = {s["$id"]: s for s in schemas.values()}

        def make(schema):
            return cls(schema, resolver=jsonschema.RefResolver.from_schema(schema, store=store))

    validators = {}
    for name, schema in schemas.items():
        stem = name[:-len(".json")]
        for prefix in ("event-", "document-"):
            if stem.startswith(prefix):
                validators[(prefix[:-1], stem[len(prefix):])] = make(schema)
    return validators


def objects(value):
    """Every object in `value`, outermost first."""
    if isinstance(value, dict):
        yield value
        for v in value.values():
            yield from objects(v)
    elif isinstance(value, list):
        for v in value:
            yield from objects(v)


def problems(line, validators):
    """What is wrong with one line: an empty list when it is valid."""
    try:
        value = json.loads(line)
    except ValueError as e:
        return ["not JSON: %s" % e]
    if isinstance(value, list):
        validator = validators.get(("document", "history"))
        if validator is None:
            return ["no schema for the history's listing"]
    elif not isinstance(value, dict):
        return ["not a JSON object"]
    else:
        key = "event" if "event" in value else "document" if "document" in value else None
        if key is None:
            return ["names neither an event nor a document"]
        validator = validators.get((key, value[key]))
        if validator is None:
            return ["no schema for %s %r" % (key, value[key])]
    found = ["%s at /%s" % (e.message, "/".join(str(p) for p in e.absolute_path))
             for e in validator.iter_errors(value)]
    if found:
        return found
    for index in range(sum(1 for _ in objects(value))):
        probe = copy.deepcopy(value)
        target = list(objects(probe))[index]
        target[PROBE] = 12345
        if validator.is_valid(probe):
            return ["a field without schema passes in object %d of the line: the schema is not closed" % index]
    return []


def lines_of(paths):
    for path in paths:
        files = [path]
        if os.path.isdir(path):
            files = [os.path.join(path, n) for n in sorted(os.listdir(path)) if n.endswith(".jsonl")]
        for name in files:
            with open(name, encoding="utf-8") as f:
                for number, line in enumerate(f, 1):
                    if line.strip() and not line.startswith("#"):
                        yield name, number, line


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--schemas", required=True)
    parser.add_argument("--expect-invalid", action="store_true")
    parser.add_argument("--require-lines", action="store_true")
    parser.add_argument("paths", nargs="+")
    args = parser.parse_args()
    validators = make_validators(load_schemas(args.schemas))

    checked, failures, kinds = 0, 0, {}
    for name, number, line in lines_of(args.paths):
        checked += 1
        found = problems(line, validators)
        if args.expect_invalid:
            if not found:
                failures += 1
                print("%s:%d: accepted, but must be refused: %s" % (name, number, line.strip()))
            continue
        if found:
            failures += 1
            print("%s:%d: %s\n    %s" % (name, number, "; ".join(found), line.strip()[:2000]))
        else:
            value = json.loads(line)
            kind = "history" if isinstance(value, list) else value.get("event") or value.get("document")
            kinds[kind] = kinds.get(kind, 0) + 1
    print("%d lines checked, %d %s" % (checked, failures, "accepted wrongly" if args.expect_invalid else "invalid"))
    if kinds:
        print("valid lines by kind: " + ", ".join("%s %d" % k for k in sorted(kinds.items())))
    if args.require_lines and checked == 0:
        print("no JSON lines were recorded: the tests that write them did not run")
        return 1
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
