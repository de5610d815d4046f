#!/usr/bin/env python3
"""Checks every text a person reads in Velmo: the localisation tables and the
string literals of the shipped code (not tests, benchmarks or fuzzers).

  check-texts.py [source-root]

Fails, naming file and line, on
  - another platform's words, paths and type names (scripts/texts/foreign-words.txt),
  - a count written without the plural helper ("%d items", "item(s)"),
  - a phrasing that reads as broken English (scripts/texts/phrasing.txt),
  - a word hunspell's en_US dictionary does not know and the project's word
    list (scripts/texts/words.txt) does not name.
"""
import json
import os
import re
import shutil
import subprocess
import sys

ROOT = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), ".."))
TEXTS = os.path.join(ROOT, "scripts", "texts")
PRUNED = {"build", "tests", "bench", "fuzz", "examples", "demo", ".git", "docs", "scripts", "cmake", "TestSupport"}

# Calls whose string arguments are texts (the English of a localisation
# lookup, a widget's caption); everything else with a space is checked for
# foreign words and counts only.
TEXT_CALLS = re.compile(
    r"\b(?:tr|setText|setTitle|setToolTip|setWindowTitle|setPlaceholderText|"
    r"setInformativeText|setStatusTip|addAction|addButton|addItem|addTab|setHeaderLabels?|QLabel|QPushButton|"
    r"QCheckBox|QRadioButton|QGroupBox|QAction|showStatus|appendSyncLog|QMessageBox|information|warning|critical|"
    r"question|setLabelText|setHeaderData|setSubtitle|setMessage|setButtonText|setPrompt)\s*\($")


def source_files():
    for dirpath, dirnames, filenames in os.walk(ROOT):
        dirnames[:] = sorted(d for d in dirnames if d not in PRUNED and not d.startswith("build"))
        for name in sorted(filenames):
            if name.endswith((".cpp", ".h")):
                yield os.path.join(dirpath, name)


WRAPPERS = {"QStringLiteral", "QLatin1String", "QLatin1StringView", "QString", "fromUtf8", "fromLatin1", "QByteArray",
            "QStringView", "u8", "QByteArrayLiteral"}
LOOKUPS = {"text", "localized", "localizedText", "alertText", "paneText", "windowText", "words", "localizedCount",
           "formatLocalized"}
# A localisation key: "menu.stop-monitoring", "label.%d-items".
KEY = re.compile(r"[a-z0-9%@_-]+(?:\.[A-Za-z0-9%@_$-]+)+")


def enclosing_call(code):
    """(function, argument index) of the innermost call open at the end of
    `code` (a statement with its literals blanked), skipping wrappers such
    as QStringLiteral."""
    depth, index = 0, 0
    i = len(code) - 1
    while i >= 0:
        c = code[i]
        if c in ")]}":
            depth += 1
        elif c in "([{":
            if depth == 0:
                if c != "(":
                    return None, 0
                m = re.search(r"([A-Za-z_][A-Za-z_0-9]*)\s*(?:<[^<>]*>)?\s*$", code[:i])
                name = m.group(1) if m else ""
                if name in WRAPPERS:
                    code, depth, index = code[:i - (len(m.group(0)) if m else 0)], 0, 0
                    i = len(code) - 1
                    continue
                return name, index
            depth -= 1
        elif c == "," and depth == 0:
            index += 1
        i -= 1
    return None, 0


def literals(source):
    """(line, text, role) of each string literal, adjacent literals joined as
    the compiler joins them. role: "key" (a lookup's key, stored as it is),
    "plural" (a form handed to the plural helper), "text" (a lookup's English
    or a widget's caption), or None (any other literal)."""
    out = []
    i, n, line = 0, len(source), 1
    pending = None
    previous_key = False
    statement = ""  # code of the statement so far, literals blanked
    since = ""      # code since the previous literal
    while i < n:
        c = source[i]
        if c == "\n":
            line += 1
            i += 1
            statement += " "
            since += " "
            continue
        if source.startswith("//", i) or (c == "#" and source[:i].rstrip(" \t").endswith(("\n", "")) and
                                          (i == 0 or source[i - 1] in "\n \t")):
            j = source.find("\n", i)
            while c == "#" and j > 0 and source[j - 1] == "\\":
                line += 1
                j = source.find("\n", j + 1)
            i = n if j < 0 else j
            continue
        if source.startswith("/*", i):
            j = source.find("*/", i + 2)
            j = n if j < 0 else j + 2
            line += source.count("\n", i, j)
            i = j
            continue
        if c == "'" and not (i and source[i - 1].isdigit()):
            j = i + 1
            while j < n and source[j] != "'":
                j += 2 if source[j] == "\\" else 1
            statement += "0"
            since += "0"
            i = j + 1
            continue
        m = re.match(r'(?:u8|u|U|L)?R"([^(]*)\(', source[i:i + 40]) if c in "RuUL" and not (
            i and (source[i - 1].isalnum() or source[i - 1] == "_")) else None
        if m:
            end = source.find(")" + m.group(1) + '"', i)
            end = n if end < 0 else end + len(m.group(1)) + 2
            line += source.count("\n", i, end)
            statement += '""'
            since = ""
            i = end
            continue
        if c == '"':
            j = i + 1
            buf = []
            while j < n and source[j] != '"':
                if source[j] == "\\" and j + 1 < n:
                    esc = source[j + 1]
                    if esc in "uU" and re.fullmatch(r"[0-9A-Fa-f]+", source[j + 2:j + (6 if esc == "u" else 10)]):
                        width = 4 if esc == "u" else 8
                        buf.append(chr(int(source[j + 2:j + 2 + width], 16)))
                        j += 2 + width
                        continue
                    buf.append({"n": "\n", "t": "\t", '"': '"', "\\": "\\", "'": "'"}.get(esc, "\\" + esc))
                    j += 2
                    continue
                buf.append(source[j])
                j += 1
            text = "".join(buf)
            if pending is not None and re.fullmatch(r"\s*", since):
                pending[1] += text
            else:
                if pending:
                    out.append(tuple(pending))
                name, index = enclosing_call(statement)
                role = None
                if name in LOOKUPS:
                    if name == "formatLocalized":
                        role = "text" if index == 0 else None
                    elif index == 0:
                        role = "key"
                    elif name == "localizedCount":
                        role = "plural" if index in (1, 2) else None
                    else:
                        role = "text"
                elif name and TEXT_CALLS.search(name + "("):
                    role = "text"
                elif previous_key and " " in text.strip() and re.fullmatch(r"\s*\)?\s*,\s*(?:QStringLiteral\s*\(|QString::fromUtf8\s*\(|u8)?\s*",
                                                   since):
                    # A row of a table of texts: {"key", "English"}.
                    role = "text"
                previous_key = KEY.fullmatch(text) is not None and role is None
                pending = [line, text, role]
            statement += '""'
            since = ""
            i = j + 1
            continue
        if c in ";{}":
            statement = ""
            if c == "{" and statement == "":
                pass
        else:
            statement += c
        since += c
        if len(statement) > 4000:
            statement = statement[-4000:]
        i += 1
    if pending:
        out.append(tuple(pending))
    return out


def table_texts():
    for dirpath, dirnames, filenames in os.walk(ROOT):
        dirnames[:] = sorted(d for d in dirnames if d not in PRUNED and not d.startswith("build"))
        if os.path.basename(dirpath) != "l10n":
            continue
        for name in sorted(filenames):
            if not name.endswith(".json"):
                continue
            path = os.path.join(dirpath, name)
            with open(path, encoding="utf-8") as f:
                raw = f.read()
            lines = raw.split("\n")
            for key, value in json.loads(raw).items():
                needle = json.dumps(key, ensure_ascii=False)
                number = next((k + 1 for k, l in enumerate(lines) if needle in l), 1)
                yield path, number, value, name.startswith("en")


def word_list(name):
    words = []
    with open(os.path.join(TEXTS, name), encoding="utf-8") as f:
        for raw in f:
            raw = raw.split("#", 1)[0].strip() if not raw.startswith("\\#") else raw.strip()
            if raw:
                words.append(raw)
    return words


def phrasing_patterns():
    patterns = []
    with open(os.path.join(TEXTS, "phrasing.txt"), encoding="utf-8") as f:
        for raw in f:
            raw = re.sub(r"\s+#.*$", "", raw.rstrip("\n")) if not raw.startswith("#") else ""
            if raw.strip():
                patterns.append(re.compile(raw.strip(), re.IGNORECASE))
    return patterns


def foreign_pattern():
    parts = []
    for word in word_list("foreign-words.txt"):
        if word.startswith("re:"):
            parts.append(word[3:])
            continue
        # "Focus Mode" also as "FocusMode", "focus-mode", any case.
        tokens = [re.escape(t) for t in word.split()]
        body = r"[\s_-]?".join(tokens)
        left = r"(?<![A-Za-z])" if word[0].isalnum() else ""
        right = r"(?![a-z])" if word[-1].isalnum() else ""
        parts.append(left + body + right)
    return re.compile("|".join(parts), re.IGNORECASE)


# A count in a text not built by the plural helper: "%d items", "%1 items",
# "item(s)", "1 items".
COUNT = re.compile(r"(?:%(?:\d+\$)?l{0,2}[dui]|%\d|(?<![\d.,])\b1)\s+(?!(?:is|has|does|was)\b)[A-Za-z]+s\b")
PLURAL_HACK = re.compile(r"\b[A-Za-z]+\((?:s|es)\)")


def prose(text):
    """The words of a text, without format specifiers, markup, keys,
    addresses, paths and shortcut names."""
    text = re.sub(r"<[^>]+>", " ", text)
    text = re.sub(r"&[a-z]+;", " ", text)
    text = re.sub(r"%(?:\d+\$)?(?:l{0,2}[a-z@%])|%\d+", " ", text)
    text = re.sub(r"\b[a-z]+://\S+|\S+@\S+\.\S+|(?:~|\.)?/\S+|\S+\.(?:json|db|sqlite|desktop|svg|png|log|txt|sh)\b",
                  " ", text)
    words = []
    for token in re.findall(r"[A-Za-z][A-Za-z'’-]*[A-Za-z]|[A-Za-z]", text):
        token = token.replace("’", "'")
        for part in token.split("-"):
            part = re.sub(r"'s$", "", part)
            if len(part) < 2 or part.isupper() or re.search(r"[a-z][A-Z]", part):
                continue
            words.append(part)
    return words


def looks_like_prose(text):
    """A text for people rather than SQL, a format, a key or a log field."""
    if " " not in text.strip() or not re.search(r"[A-Za-z]{2}", text):
        return False
    if re.search(r"\b(?:SELECT|INSERT|UPDATE|DELETE|CREATE|PRAGMA|WHERE|FROM)\b", text):
        return False
    return True


def main():
    foreign = foreign_pattern()
    phrasings = phrasing_patterns()

    def phrasing(where, text):
        for pattern in phrasings:
            m = pattern.search(text)
            if m:
                failures.append(f"{where}: broken phrasing \"{m.group(0)}\" in \"{text}\"")
                return
    allowed = set(w for w in word_list("words.txt"))
    allowed_lower = set(w.lower() for w in allowed)
    failures = []
    to_spell = []  # (file, line, text)

    for path in source_files():
        with open(path, encoding="utf-8", errors="replace") as f:
            source = f.read()
        rel = os.path.relpath(path, ROOT)
        for line, text, role in literals(source):
            if role == "key" or not re.search(r"[A-Za-z]", text):
                continue
            spaced = " " in text.strip()
            # Any text with a space may reach a person (a message, a log
            # line); so does every argument of a text call.
            if spaced or role:
                m = foreign.search(text)
                if m and not re.search(r" pasteboard type$", text):
                    failures.append(f"{rel}:{line}: another platform's word \"{m.group(0)}\" in \"{text}\"")
            if role == "text" and (COUNT.search(text) or PLURAL_HACK.search(text)):
                failures.append(f"{rel}:{line}: a count without the plural helper in \"{text}\"")
            if role in ("text", "plural") and looks_like_prose(text):
                to_spell.append((rel, line, text))
            if role in ("text", "plural"):
                phrasing(f"{rel}:{line}", text)

    for path, line, text, english in table_texts():
        rel = os.path.relpath(path, ROOT)
        m = foreign.search(text)
        if m:
            failures.append(f"{rel}:{line}: another platform's word \"{m.group(0)}\" in \"{text}\"")
        if COUNT.search(text):
            failures.append(f"{rel}:{line}: a count without the plural helper in \"{text}\"")
        if english:
            to_spell.append((rel, line, text))
            phrasing(f"{rel}:{line}", text)

    hunspell = shutil.which("hunspell")
    if not hunspell:
        failures.append("hunspell is missing: install hunspell and hunspell-en-us (scripts/install-deps.sh --tests)")
    else:
        words = sorted({w for _, _, t in to_spell for w in prose(t)})
        run = subprocess.run([hunspell, "-d", "en_US", "-l"], input="\n".join(words), capture_output=True, text=True)
        if run.returncode != 0 or "Can't open affix or dictionary" in run.stderr:
            failures.append("hunspell cannot open en_US: install hunspell-en-us" + (": " + run.stderr.strip()))
        unknown = set(run.stdout.split()) - allowed
        unknown = {w for w in unknown if w.lower() not in allowed_lower or w[0].isupper() is False and w not in allowed}
        unknown = {w for w in unknown if w not in allowed and w.lower() not in allowed_lower}
        for rel, line, text in to_spell:
            bad = sorted({w for w in prose(text) if w in unknown})
            if bad:
                failures.append(f"{rel}:{line}: spelling: {', '.join(bad)} in \"{text}\"")

    for failure in failures:
        print(failure)
    if failures:
        print(f"check-texts: {len(failures)} problems in texts people read; write them in plain English a Linux "
              "user knows (words the dictionary lacks but are right go in scripts/texts/words.txt)", file=sys.stderr)
        return 1
    print(f"check-texts: {len(to_spell)} texts spelled, no other platform's words, counts through the plural helper")
    return 0


if __name__ == "__main__":
    sys.exit(main())
