"""The parameter generator: other names of a field and the checks on names."""
import hashlib
import re
import subprocess
import sys
from pathlib import Path

import pytest

GENERATOR = Path(__file__).resolve().parents[2] / "codegen" / "generate_parameters.py"
SALT = b"qeTuKRmo4WLBxe7nD"


def _generate(tmp_path, text):
    definitions = tmp_path / "definitions"
    definitions.write_text(text)
    result = subprocess.run([sys.executable, str(GENERATOR), str(definitions), str(tmp_path / "out")],
                            capture_output=True, text=True)
    source = tmp_path / "out" / "parameters" / "parameters_generated.cpp"
    return result, source.read_text() if result.returncode == 0 else ""


def _digest_literal(name):
    return "{{" + ", ".join("0x%02x" % b for b in hashlib.sha256(SALT + name.encode()).digest()) + "}}"


def test_other_names_are_recorded_with_their_digests(tmp_path):
    result, source = _generate(tmp_path, "[slam]\n"
                               "float observationNoise = 0.012 (also imuNoiseScale, visualNoise)  # noise\n"
                               "string kind = \"a\" [a|b] (also kindName)  # kind\n")
    assert result.returncode == 0, result.stderr
    assert '{"imuNoiseScale", "visualNoise"}' in source
    assert "Digest%s, Digest%s" % (_digest_literal("imuNoiseScale"), _digest_literal("visualNoise")) in source
    assert '{"kindName"}' in source


@pytest.mark.parametrize("text, message", [
    ("[slam]\nint a = 1 (also b)  # x\nint b = 2  # y\n", "name b defined twice"),
    ("[slam]\nint a = 1 (also b)  # x\nint c = 2 (also b)  # y\n", "name b defined twice"),
    ("[slam]\nint a = 1 (also a)  # x\n", "name a defined twice"),
    ("[slam]\nint a = 1 (also b-c)  # x\n", "malformed name b-c"),
    ("[slam]\nint a = 1 (also b)  # x\n[deprecated]\nb\n", "deprecated key b is also a field"),
])
def test_a_name_given_twice_stops_the_build(tmp_path, text, message):
    result, _ = _generate(tmp_path, text)
    assert result.returncode != 0
    assert message in result.stderr


def test_the_configuration_reference_is_generated_from_the_definitions(tmp_path):
    """docs/configuration.md is what the generator writes from the
    definitions: regenerate it when they change."""
    root = GENERATOR.parents[1]
    result = subprocess.run([sys.executable, str(GENERATOR), "--markdown", str(root / "codegen" / "parameter_definitions"),
                             str(tmp_path / "configuration.md")], capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    assert (root / "docs" / "configuration.md").read_text() == (tmp_path / "configuration.md").read_text(), \
        "run: codegen/generate_parameters.py --markdown codegen/parameter_definitions docs/configuration.md"


def test_the_reference_lists_every_key_with_type_default_and_meaning(tmp_path):
    definitions = tmp_path / "definitions"
    definitions.write_text("[odometry]\nvector<double> gains = {0.5, 2}  # gains | per axis\n"
                           "[slam]\nstring kind = \"a\" [a|b] (also kindName)  # kind of thing\n"
                           "[deprecated]\noldKey\n[set quick]\nkind = \"b\"\n")
    result = subprocess.run([sys.executable, str(GENERATOR), "--markdown", str(definitions), str(tmp_path / "c.md")],
                            capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    text = (tmp_path / "c.md").read_text()
    assert "| `gains` | list of double | `[0.5, 2]` | gains \\| per axis |" in text
    assert "| `kind` | text | `\"a\"` | kind of thing; one of `a`, `b` (also `kindName`) |" in text
    assert "| `quick` | `kind: \"b\"` |" in text
    assert "they set nothing: `oldKey`." in text


NO_EFFECT = "setting it has no effect"
# Read only by the VPS update, which the odometry never runs: it refuses VPS input.
READ_BY_UNUSED_CODE = {"vpsUpdateStd", "vpsTestStd", "vpsRejectionGrowth", "vpsNominalPointCount", "maxVpsPoints"}


def _fields_and_help():
    """(name, help) of every field of the definitions."""
    fields, group = [], None
    for line in (GENERATOR.parents[1] / "codegen" / "parameter_definitions").read_text().splitlines():
        section = re.match(r"\[(\w+)", line)
        if section:
            group = section.group(1)
            continue
        field = re.match(r"\s*[\w<>]+\s+(\w+)\s*=[^#]*#\s*(.*)$", line)
        if group in ("odometry", "tracker", "slam") and field:
            fields.append((field.group(1), field.group(2)))
    return fields


def test_the_reference_says_which_keys_nothing_reads():
    """A key the engine accepts but no code outside the parameter loading
    reads says so in its meaning, and only such a key: a user must not tune
    a key that does nothing, nor skip one that works."""
    root = GENERATOR.parents[1]
    sources = [path for folder in ("src", "wrappers", "apps") for path in (root / folder).rglob("*")
               if path.suffix in (".cpp", ".hpp", ".h") and "parameters" not in path.relative_to(root).parts[:2]]
    words = set()
    for path in sources:
        words.update(re.findall(r"\w+", path.read_text(errors="replace")))
    fields = _fields_and_help()
    assert len(fields) > 700
    unread = {name for name, _ in fields if name not in words} - {"extendParameterSets"}
    marked = {name for name, help_text in fields if NO_EFFECT in help_text}
    assert sorted(unread - marked) == [], "read by nothing, but not marked \"%s\"" % NO_EFFECT
    assert sorted(marked - unread - READ_BY_UNUSED_CODE) == [], "marked \"%s\", but read" % NO_EFFECT
