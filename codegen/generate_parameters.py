#!/usr/bin/env python3
"""Generates the parameter record code from codegen/parameter_definitions.

Usage: generate_parameters.py DEFINITIONS OUTPUT_DIR
       generate_parameters.py --markdown DEFINITIONS OUTPUT_FILE

Writes OUTPUT_DIR/parameters/parameters_generated.hpp (the three group
structs with their defaults) and parameters_generated.cpp (the field table with
the key digests, the digests of the fields' other names, the per-field
assignment through the parser, the deprecated keys and the named parameter
sets). The definitions are checked here: a malformed line, a name given twice
(as a field, another name of a field or a deprecated key), a default that does
not fit its type or a set that names an unknown field stops the build.

With --markdown it writes the configuration reference instead
(docs/configuration.md: every key with its type, default and meaning, the
named sets and the retired keys).
"""

import hashlib
import io
import os
import re
import sys

# Salt of every parameter-name digest (SHA-256 of salt + name).
SALT = b"qeTuKRmo4WLBxe7nD"

GROUPS = {
    "odometry": "ParametersOdometry",
    "tracker": "ParametersTracker",
    "slam": "ParametersSlam",
}

CPP_TYPES = {
    "bool": "bool",
    "int": "int",
    "unsigned": "unsigned int",
    "float": "float",
    "double": "double",
    "string": "std::string",
    "vector<int>": "std::vector<int>",
    "vector<double>": "std::vector<double>",
    "vector<string>": "std::vector<std::string>",
}

FIELD_RE = re.compile(
    r"^(?P<type>bool|int|unsigned|float|double|string|vector<int>|vector<double>|vector<string>)\s+"
    r"(?P<name>[A-Za-z][A-Za-z0-9]*)\s*=\s*(?P<default>\"[^\"]*\"|\{[^}]*\}|[^\s#\[]+)"
    r"(?:\s*\[(?P<words>[^\]]*)\])?(?:\s*\(also\s+(?P<aliases>[^)]*)\))?\s*(?:#\s?(?P<help>.*))?$")
NAME_RE = re.compile(r"^[A-Za-z][A-Za-z0-9]*$")
ASSIGN_RE = re.compile(r"^(?P<name>[A-Za-z][A-Za-z0-9]*)\s*=\s*(?P<value>.+?)\s*$")


class DefinitionError(Exception):
    pass


def digest(name):
    return hashlib.sha256(SALT + name.encode("utf-8")).digest()


def digest_literal(name):
    return "{{" + ", ".join("0x%02x" % b for b in digest(name)) + "}}"


def c_string(text):
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def split_elements(text):
    inner = text.strip()[1:-1].strip()
    if not inner:
        return []
    return [e.strip() for e in re.findall(r'"[^"]*"|[^,]+', inner)]


def scalar_literal(kind, text, where):
    """C++ literal of one scalar value written in the definitions."""
    if kind == "bool":
        if text not in ("true", "false"):
            raise DefinitionError("%s: not a bool: %s" % (where, text))
        return text
    if kind in ("int", "unsigned"):
        try:
            value = int(text, 10)
        except ValueError:
            raise DefinitionError("%s: not an integer: %s" % (where, text))
        if kind == "int" and not -2**31 <= value < 2**31:
            raise DefinitionError("%s: out of int range: %s" % (where, text))
        if kind == "unsigned" and not 0 <= value < 2**32:
            raise DefinitionError("%s: out of unsigned range: %s" % (where, text))
        return ("%du" % value) if kind == "unsigned" else str(value)
    if kind in ("float", "double"):
        try:
            float(text)
        except ValueError:
            raise DefinitionError("%s: not a number: %s" % (where, text))
        literal = text if re.search(r"[.eE]", text) else text + ".0"
        return literal + ("f" if kind == "float" else "")
    if kind == "string":
        if not (len(text) >= 2 and text[0] == '"' and text[-1] == '"'):
            raise DefinitionError("%s: not a quoted string: %s" % (where, text))
        return "std::string(" + c_string(text[1:-1]) + ")"
    raise DefinitionError("%s: unknown type %s" % (where, kind))


def value_literal(kind, text, where):
    if kind.startswith("vector<"):
        element = kind[len("vector<"):-1]
        if not (text.startswith("{") and text.endswith("}")):
            raise DefinitionError("%s: not a list: %s" % (where, text))
        items = [scalar_literal(element, e, where) for e in split_elements(text)]
        return CPP_TYPES[kind] + "{" + ", ".join(items) + "}"
    return scalar_literal(kind, text, where)


def parse(path):
    fields, deprecated, sets = [], [], []
    section = None
    names = set()
    with open(path, encoding="utf-8") as stream:
        for number, raw in enumerate(stream, 1):
            line = raw.rstrip("\n")
            where = "%s:%d" % (path, number)
            stripped = line.strip()
            if not stripped or stripped.startswith("#"):
                continue
            header = re.match(r"^\[(\w+)(?:\s+([\w-]+))?\]$", stripped)
            if header:
                kind, name = header.group(1), header.group(2)
                if kind in GROUPS and name is None:
                    section = ("group", kind)
                elif kind == "deprecated" and name is None:
                    section = ("deprecated", None)
                elif kind == "set" and name:
                    if any(s["name"] == name for s in sets):
                        raise DefinitionError("%s: set %s defined twice" % (where, name))
                    sets.append({"name": name, "assignments": []})
                    section = ("set", name)
                else:
                    raise DefinitionError("%s: unknown section %s" % (where, stripped))
                continue
            if section is None:
                raise DefinitionError("%s: line outside a section" % where)
            if section[0] == "group":
                match = FIELD_RE.match(stripped)
                if not match:
                    raise DefinitionError("%s: malformed field line: %s" % (where, stripped))
                field = match.groupdict()
                field["aliases"] = [a.strip() for a in field["aliases"].split(",")] if field["aliases"] else []
                for name in [field["name"]] + field["aliases"]:
                    if not NAME_RE.match(name):
                        raise DefinitionError("%s: malformed name %s" % (where, name))
                    if name in names:
                        raise DefinitionError("%s: name %s defined twice" % (where, name))
                    names.add(name)
                field["group"] = section[1]
                field["help"] = (field["help"] or "").strip()
                field["words"] = [w.strip() for w in field["words"].split("|")] if field["words"] else []
                if field["words"] and field["type"] != "string":
                    raise DefinitionError("%s: only string fields can be enumerations" % where)
                field["literal"] = value_literal(field["type"], field["default"], where)
                if field["words"] and field["default"].strip('"') not in field["words"]:
                    raise DefinitionError("%s: default is not one of the words" % where)
                fields.append(field)
            elif section[0] == "deprecated":
                if not re.match(r"^[A-Za-z][A-Za-z0-9]*$", stripped):
                    raise DefinitionError("%s: malformed deprecated key" % where)
                deprecated.append(stripped)
            else:
                match = ASSIGN_RE.match(stripped)
                if not match:
                    raise DefinitionError("%s: malformed set line: %s" % (where, stripped))
                sets[-1]["assignments"].append((match.group("name"), match.group("value"), where))
    by_name = {f["name"]: f for f in fields}
    by_name.update({a: f for f in fields for a in f["aliases"]})
    for name in deprecated:
        if name in by_name:
            raise DefinitionError("deprecated key %s is also a field or another name of one" % name)
    for parameter_set in sets:
        resolved = []
        for name, value, where in parameter_set["assignments"]:
            if name not in by_name:
                raise DefinitionError("%s: set assigns unknown field %s" % (where, name))
            field = by_name[name]
            resolved.append((field, value_literal(field["type"], value, where)))
        parameter_set["raw"] = [value for _, value, _ in parameter_set["assignments"]]
        parameter_set["assignments"] = resolved
    return fields, deprecated, sets


def member(field):
    return "%s.%s" % (field["group"], field["name"])


def write_header(fields, out):
    out.write("// Generated from codegen/parameter_definitions; do not edit.\n")
    out.write("#ifndef QUORVANE_ODOMETRY_PARAMETERS_PARAMETERS_GENERATED_HPP\n")
    out.write("#define QUORVANE_ODOMETRY_PARAMETERS_PARAMETERS_GENERATED_HPP\n\n")
    out.write("#include <string>\n#include <vector>\n\nnamespace odometry {\n")
    for group, struct in GROUPS.items():
        out.write("\nstruct %s {\n" % struct)
        for field in (f for f in fields if f["group"] == group):
            if field["help"]:
                out.write("    // %s\n" % field["help"])
            out.write("    %s %s = %s;\n" % (CPP_TYPES[field["type"]], field["name"], field["literal"]))
        out.write("};\n")
    out.write("\n}  // namespace odometry\n\n#endif\n")


def write_source(fields, deprecated, sets, out):
    out.write("// Generated from codegen/parameter_definitions; do not edit.\n")
    out.write('#include "parameters/parameter_table.hpp"\n\n')
    out.write("#include <stdexcept>\n\nnamespace odometry {\nnamespace {\n\n")
    out.write("using Digest = ParameterParser::Digest;\n\n")
    out.write("const ParameterField kFields[] = {\n")
    for field in fields:
        kind = CPP_TYPES[field["type"]]
        if field["words"]:
            checks = " || ".join(
                "ParameterParser::digestEquals(Digest%s, value)" % digest_literal(w) for w in field["words"])
            assign = ("const std::string value = parser.getByDigest<std::string>(d); "
                      "if (!(%s)) throw std::invalid_argument(\"Unknown parameter for \" + "
                      "*parser.findKeyByDigest(d) + \": \" + value); p.%s = value;" % (checks, member(field)))
        else:
            assign = "p.%s = parser.getByDigest<%s>(d);" % (member(field), kind)
        out.write("    {%s, %s, %s, %s, %s,\n" % (c_string(field["group"]), c_string(field["name"]),
                                                   c_string(field["type"]), c_string(field["default"]),
                                                   c_string(field["help"])))
        out.write("     Digest%s,\n" % digest_literal(field["name"]))
        out.write("     {%s},\n" % ", ".join(c_string(a) for a in field["aliases"]))
        out.write("     {%s},\n" % ", ".join("Digest%s" % digest_literal(a) for a in field["aliases"]))
        out.write("     [](const Parameters& p) { return parameterValueText(p.%s); },\n" % member(field))
        out.write("     [](Parameters& p, ParameterParser& parser, const Digest& d) { %s }},\n" % assign)
    out.write("};\n\n")
    out.write("struct NamedSet {\n    Digest digest;\n    const char* name;\n"
              "    void (*apply)(Parameters&);\n};\n\n")
    out.write("const NamedSet kSets[] = {\n")
    for parameter_set in sets:
        body = " ".join("p.%s = %s;" % (member(f), literal) for f, literal in parameter_set["assignments"])
        out.write("    {Digest%s, %s, [](Parameters& %s) { %s }},\n" % (
            digest_literal(parameter_set["name"]), c_string(parameter_set["name"]),
            "p" if body else "", body))
    out.write("};\n\n}  // namespace\n\n")
    out.write("const std::vector<ParameterField>& parameterFields() {\n"
              "    static const std::vector<ParameterField> fields(std::begin(kFields), std::end(kFields));\n"
              "    return fields;\n}\n\n")
    out.write("const std::vector<std::string>& deprecatedParameterNames() {\n"
              "    static const std::vector<std::string> names{\n")
    for name in deprecated:
        out.write("        %s,\n" % c_string(name))
    out.write("    };\n    return names;\n}\n\n")
    out.write("std::vector<std::string> parameterSetNames() {\n    std::vector<std::string> names;\n"
              "    for (const NamedSet& set : kSets) names.emplace_back(set.name);\n    return names;\n}\n\n")
    out.write("bool applyNamedParameterSet(Parameters& parameters, const std::string& name) {\n"
              "    for (const NamedSet& set : kSets) {\n"
              "        if (!ParameterParser::digestEquals(set.digest, name)) continue;\n"
              "        set.apply(parameters);\n        return true;\n    }\n    return false;\n}\n\n"
              "}  // namespace odometry\n")


TYPE_NAMES = {
    "bool": "bool",
    "int": "int",
    "unsigned": "unsigned int",
    "float": "float",
    "double": "double",
    "string": "text",
    "vector<int>": "list of int",
    "vector<double>": "list of double",
    "vector<string>": "list of text",
}

GROUP_TITLES = {
    "odometry": "Main group",
    "tracker": "Tracker group",
    "slam": "SLAM group",
}


def markdown_cell(text):
    return text.replace("|", "\\|")


def markdown_default(field):
    default = field["default"]
    if default.startswith("{"):
        return "`[%s]`" % ", ".join(split_elements(default))
    return "`%s`" % default


def write_markdown(fields, deprecated, sets, out):
    """The configuration reference: one table row per key."""
    out.write("# Configuration keys\n\n"
              "<!-- Generated from codegen/parameter_definitions by "
              "`codegen/generate_parameters.py --markdown`; do not edit. -->\n\n"
              "Every key the engine's configuration takes, with its type, default and meaning. A configuration is "
              "YAML (`quorvane::Vio::Builder::setConfigurationYAML`, a recording's `vio_config.yaml`): one "
              "`key: value` per line, lists in square brackets (`parameterSets: [oak-d, live]`); or JSON "
              "(`setConfigurationJSON`, a replay's `--replay-json`): one object, values as JSON writes them "
              "(`true`, `0.5`, `\"GFTT\"`, lists as arrays) or as texts (`\"0.5\"`, lists as comma-separated "
              "texts). setConfigurationYAML, setConfigurationJSON and `--replay-json` take the text itself, not the path "
              "of a file holding it. Keys are case-sensitive; a key "
              "this list lacks, or a value that does not fit the key's type or range, is refused when the engine is "
              "built (`std::invalid_argument`, in Python `ValueError`), naming the key. Other names of a key set the "
              "same "
              "field. A key whose meaning says \"setting it has no effect\" is accepted and changes nothing: "
              "nothing in this build reads it. Units are SI "
              "(metres, seconds, radians) unless the meaning says otherwise.\n")
    for group, title in GROUP_TITLES.items():
        out.write("\n## %s (`%s`)\n\n| Key | Type | Default | Meaning |\n|---|---|---|---|\n" % (title, group))
        for field in fields:
            if field["group"] != group:
                continue
            meaning = field["help"] or "-"
            if field["words"]:
                meaning += "; one of %s" % ", ".join("`%s`" % w for w in field["words"])
            if field["aliases"]:
                meaning += " (also %s)" % ", ".join("`%s`" % a for a in field["aliases"])
            out.write("| `%s` | %s | %s | %s |\n" % (field["name"], TYPE_NAMES[field["type"]],
                                                     markdown_cell(markdown_default(field)), markdown_cell(meaning)))
    out.write("\n## Named parameter sets\n\n"
              "`parameterSets` (then `extendParameterSets`) applies these, in the order given, before the "
              "explicit keys.\n\n| Set | Assigns |\n|---|---|\n")
    for parameter_set in sets:
        assigned = ", ".join("`%s: %s`" % (field["name"], raw) for (field, _), raw
                             in zip(parameter_set["assignments"], parameter_set["raw"]))
        out.write("| `%s` | %s |\n" % (parameter_set["name"], assigned or "nothing"))
    out.write("\n## Retired keys\n\nAccepted with a warning; they set nothing: %s.\n"
              % ", ".join("`%s`" % name for name in deprecated))


def write(path, text):
    with open(path, "w", encoding="utf-8") as stream:
        stream.write(text)


def main():
    markdown = len(sys.argv) == 4 and sys.argv[1] == "--markdown"
    if len(sys.argv) != 3 and not markdown:
        sys.exit("usage: generate_parameters.py DEFINITIONS OUTPUT_DIR\n"
                 "       generate_parameters.py --markdown DEFINITIONS OUTPUT_FILE")
    try:
        fields, deprecated, sets = parse(sys.argv[2 if markdown else 1])
    except DefinitionError as error:
        sys.exit("parameter definitions: %s" % error)
    if markdown:
        text = io.StringIO()
        write_markdown(fields, deprecated, sets, text)
        write(sys.argv[3], text.getvalue())
        return
    directory = os.path.join(sys.argv[2], "parameters")
    os.makedirs(directory, exist_ok=True)
    header, source = io.StringIO(), io.StringIO()
    write_header(fields, header)
    write_source(fields, deprecated, sets, source)
    write(os.path.join(directory, "parameters_generated.hpp"), header.getvalue())
    write(os.path.join(directory, "parameters_generated.cpp"), source.getvalue())


if __name__ == "__main__":
    main()
