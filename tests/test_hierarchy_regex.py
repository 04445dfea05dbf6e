"""Rule expressions run through PCRE2 and must answer as the interpreter's `re` does."""
import re

import pytest

import core

Anchor = core._Hierarchy.Anchor

# (pattern, subject): a prefix match, as re.match answers it.
MATCHES = [
    ("", "anything"),
    ("abc", "abcdef"),
    ("abc", "xabc"),
    ("abc$", "abc"),
    ("abc$", "abc\n"),            # "$" also before a final line feed
    ("abc$", "abc\n\n"),
    ("abc\\Z", "abc\n"),          # "\Z" only at the very end
    ("abc\\Z", "abc"),
    ("a{,2}b", "aab"),            # "{,n}" counts from 0
    ("a{,2}b", "aaab"),
    ("^a{,}$", "aaaa"),
    ("x{,3}$", "x{,3}"),
    ("a{1,2", "a{1,2"),           # not a quantifier: literal
    ("\\u00e9t\\u00e9", "été"),
    ("\\U0001F600!", "\U0001F600!"),
    ("\\x41", "A"),
    ("\\N{LATIN SMALL LETTER E WITH ACUTE}", "é"),
    ("[\\v]", "\x0b"),
    ("\\v", "\n"),
    ("\\w+$", "naïve_名前"),       # Unicode word characters
    ("\\d+$", "١٢٣"),              # Unicode digits
    ("\\s", "\u2003"),
    ("(?i)straße", "STRASSE"),
    ("(?i)ÉTÉ", "été"),
    ("[[:alpha:]]+", "[:a"),     # no POSIX classes: a set holding "[", ":" and letters
    ("[]a]+$", "]a]"),
    ("[^]a]", "b"),
    ("\\bgrp\\b", "grp_main"),
    ("grp\\B", "grp_main"),
    ("(?P<side>[LR])_(?P=side)", "L_L"),
    ("(?P<side>[LR])_(?P=side)", "L_R"),
    ("(a|b)*?c", "ababc"),
    ("a++b", "aaab"),
    ("(?>a+)b", "aab"),
    ("(?=arm)a", "arm"),
    ("(?<=_)x", "_x"),
    (".", "\n"),
    ("a.c", "a\nc"),
    ("\\Aabc", "abc"),
    ("L_arm.*", "L_arm_grp"),
    ("\\$", "$"),
    ("\\-\\#\\ ", "-# "),
    ("(?a)\\w+$", "é"),            # ASCII classes
    ("(?a)\\w+$", "abc"),
    ("(?u)\\w", "é"),
    ("(?ai)ab$", "AB"),
    ("(a)\\1", "aa"),
    ("(a)(b)(c)(d)(e)(f)(g)(h)(i)(j)\\10", "abcdefghijj"),
    ("\\101", "A"),                # three octal digits
    ("[\\101]", "A"),
    ("\\0", "\x00"),
    ("\\08", "\x008"),
    ("(?#a comment \\q)x", "x"),
    ("(?:a)(b)\\1", "abb"),
    ("(?P<n>a)(?P=n)\\1", "aaa"),
]

# Patterns both refuse.
ERRORS = ["(", "a)", "[a", "a{2,1}", "\\q", "\\e", "\\K", "\\Q", "(*ACCEPT)", "(?R)", "(?1)",
          "\\u12", "\\x4", "\\N{NO SUCH NAME}", "*a", "[\\A]", "(?P<1>a)", "\\1(a)", "(a\\1)",
          "(a)\\2", "(?<n>a)", "(?L)a", "\\400", "[\\8]"]


@pytest.mark.filterwarnings("ignore::FutureWarning")
@pytest.mark.parametrize("pattern, subject", MATCHES)
def test_prefix_match_agrees(pattern, subject):
    expected = re.match(pattern, subject) is not None
    assert Anchor().match(pattern, subject, "|x") is expected


@pytest.mark.parametrize("pattern", ERRORS)
def test_refused_patterns_agree(pattern):
    with pytest.raises(re.error):
        re.compile(pattern)
    with pytest.raises(re.error):
        Anchor().match(pattern, "subject", "|x")


# (before, after, name): the value a definition between them captures is the name with
# every match of the text before (anchored at the start) and after (anchored at the
# end) removed, as re.sub removes them, empty matches included.
REMOVALS = [
    ("", "x*", "abxx"),
    ("", "_\\d*", "arm_12"),
    ("a|b", "", "abab"),         # "^" binds the first alternative only
    ("", "a|b", "abab"),
    ("x*", "", "xxab"),
    ("", "(?=b)", "abab"),
    ("\\w+?_", "", "left_arm_01"),
    ("", "\\d{,2}", "arm123"),
]


@pytest.mark.parametrize("before, after, name", REMOVALS)
def test_substitution_agrees(before, after, name):
    definition = "<v:.*>"
    anchor = Anchor()
    anchor.state.set_expressions({definition: set()})
    anchor.extract_anchors(before + definition + after, name, "|p")
    expected = name
    if before:
        start = before if before.startswith("^") else "^" + before
        expected = re.sub(start, "", expected)
    if after:
        end = after if after.endswith("$") else after + "$"
        expected = re.sub(end, "", expected)
    captured = anchor.state.expressions[definition]
    assert captured == ({(expected, "|p")} if expected else set())


@pytest.mark.parametrize("pattern, subject", [
    ("(a+)+$", "a" * 40 + "b"),
    ("(a|aa)+$", "a" * 60 + "b"),
    ("(.*a){25}", "a" * 30 + "b"),
])
def test_catastrophic_patterns_end_in_an_error(pattern, subject):
    with pytest.raises(RuntimeError, match="regular expression stopped"):
        Anchor().match(pattern, subject, "|x")


@pytest.mark.parametrize("pattern, subject", [(b"abc", "abc"), ("abc", b"abc"), (None, "a"),
                                              ("a", 3)])
def test_values_that_are_not_text(pattern, subject):
    with pytest.raises(TypeError):
        Anchor().match(pattern, subject, "|x")


def test_a_name_that_cannot_be_encoded():
    with pytest.raises(UnicodeEncodeError):
        Anchor().match("a", "a\ud800", "|x")
