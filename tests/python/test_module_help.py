"""What the module's help texts point a user to exists: every dotted name
``quorvane.x.y`` they give resolves, every :class:`.Name` names a class of the
module, and every repository document they name (with its section) is
there."""
import inspect
import re
from pathlib import Path

import quorvane

ROOT = Path(__file__).resolve().parents[2]


def help_texts():
    """(where, docstring) of every class of the module and of its members."""
    modules = [quorvane, quorvane.mapping, quorvane.calibration, quorvane.depthai]
    seen = set()
    for module in modules:
        for name, cls in vars(module).items():
            if not inspect.isclass(cls) or id(cls) in seen:
                continue
            seen.add(id(cls))
            where = "%s.%s" % (module.__name__, name)
            yield where, cls.__doc__ or ""
            for member, value in vars(cls).items():
                doc = getattr(value, "__doc__", None)
                if isinstance(doc, str):
                    yield where + "." + member, doc


def classes_by_name():
    names = {}
    for module in (quorvane, quorvane.mapping, quorvane.calibration, quorvane.depthai):
        for name, value in vars(module).items():
            if inspect.isclass(value):
                names.setdefault(name, value)
    return names


def resolve(dotted):
    value = quorvane
    for part in dotted.split(".")[1:]:
        value = getattr(value, part)
    return value


def test_help_texts_point_at_what_exists():
    classes = classes_by_name()
    texts = list(help_texts())
    assert len(texts) > 300
    for where, doc in texts:
        assert "instructions document" not in doc, where
        for dotted in re.findall(r"``(quorvane(?:\.\w+)+)``", doc):
            resolve(dotted)  # raises AttributeError naming what is missing
        for name in re.findall(r":class:`\.(\w+)`", doc):
            assert name in classes, (where, name)
        for document, section in re.findall(r"(docs/[\w.-]+\.md)(?:, section ([^.;)]+))?", doc):
            text = (ROOT / document).read_text()
            if section:
                assert "\n## %s\n" % section in text, (where, document, section)


def test_output_help_names_real_inputs():
    """The tag and the global pose say which inputs set them."""
    tag = quorvane.VioOutput.tag.__doc__
    assert "addTrigger" in tag and "frame" in tag
    assert hasattr(quorvane.depthai.Session, "addGnss")
    assert "quorvane.depthai.Session.addGnss" in quorvane.VioOutput.globalPose.__doc__
