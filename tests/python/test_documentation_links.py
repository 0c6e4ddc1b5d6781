"""Every relative link of the README and the docs pages leads somewhere: to a
file or folder of the repository and, for a heading anchor (#...), to a
heading of the page it names."""
import re
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
PAGES = [ROOT / "README.md"] + sorted((ROOT / "docs").glob("*.md"))

LINK = re.compile(r"\[[^\]]*\]\(([^)\s]+)\)")
FENCE = re.compile(r"^(```|~~~).*?^\1", re.MULTILINE | re.DOTALL)
CODE_SPAN = re.compile(r"`[^`\n]*`")


def prose(text):
    """The text without code blocks (fenced or indented) and code spans,
    where brackets are code, not links."""
    text = FENCE.sub("", text)
    text = "\n".join(line for line in text.splitlines() if not line.startswith("    "))
    return CODE_SPAN.sub("", text)


def anchors(page):
    """The anchors of a page's headings as the common Markdown renderers make
    them: lower case, punctuation other than hyphens and underscores dropped,
    spaces as hyphens, a repeated one numbered."""
    seen = {}
    found = set()
    for line in FENCE.sub("", page.read_text()).splitlines():
        heading = re.match(r"#{1,6} +(.*?) *#*$", line)
        if not heading:
            continue
        slug = re.sub(r"[^\w\- ]", "", heading.group(1).replace("`", "").lower()).replace(" ", "-")
        count = seen.get(slug, 0)
        seen[slug] = count + 1
        found.add(slug if count == 0 else f"{slug}-{count}")
    return found


def relative_links():
    """(page, link) of every link that is not to another site."""
    return [(page, target) for page in PAGES for target in LINK.findall(prose(page.read_text()))
            if not re.match(r"[a-z]+:", target)]


def broken(page, target):
    """Why the link does not lead anywhere, or None."""
    path, _, anchor = target.partition("#")
    destination = (page.parent / path).resolve() if path else page
    if ROOT not in destination.parents and destination != ROOT:
        return f"{path} is outside the repository"
    if not destination.exists():
        return f"{path} does not exist"
    if anchor and destination.suffix == ".md" and anchor not in anchors(destination):
        return f"{destination.relative_to(ROOT)} has no heading #{anchor}"
    return None


@pytest.mark.parametrize("page", PAGES, ids=[page.relative_to(ROOT).as_posix() for page in PAGES])
def test_every_relative_link_leads_somewhere(page):
    failures = [f"{target}: {broken(page, target)}" for linked, target in relative_links()
                if linked == page and broken(page, target)]
    assert not failures, "\n".join(failures)


@pytest.mark.parametrize("target, fault", [
    ("docs/formats.md", None),
    ("docs/formats.md#calibrationjson", None),
    ("docs/formats.md#recording-folder", None),
    ("#documentation", None),
    ("include/quorvane/", None),
    ("docs/no-such-page.md", "does not exist"),
    ("docs/formats.md#no-such-heading", "has no heading"),
    ("../outside.md", "outside the repository"),
])
def test_links_are_judged(target, fault):
    reason = broken(ROOT / "README.md", target)
    assert (reason is None) if fault is None else (fault in reason)
