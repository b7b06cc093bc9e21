"""How the data sheet's pages write what they show: numbers to four digits, units and notes
typeset (e- as e⁻, DN^2 as DN²), labels beside their symbols, the results' text escaped. The
data sheet's page and the comparison's use these alike."""
import html
import math
import re

from noisediff.emva import schema


SUPERSCRIPTS = str.maketrans("-0123456789", "\u207b\u2070\u00b9\u00b2\u00b3\u2074\u2075\u2076"
                             "\u2077\u2078\u2079")


def tick(value):
    """A tick's label: plain digits from 0.001 to a million, else a power of ten with its
    exponent raised (2 x 10 to the 6), a minus sign as such."""
    if value == 0:
        return "0"
    if 1e-3 <= abs(value) < 1e6:
        return ("%.6g" % value).replace("-", "\u2212")
    mantissa, exponent = ("%.6e" % value).split("e")
    mantissa = mantissa.rstrip("0").rstrip(".")
    power = "10" + str(int(exponent)).translate(SUPERSCRIPTS)
    return (power if mantissa == "1" else "%s\u00d7%s" % (mantissa, power)).replace("-", "\u2212")


def given(value):
    """A number of the camera file as it gives it (3.45, not 3.450), a minus sign as such."""
    return ("%.15g" % value).replace("-", "&minus;")


def setting(value):
    """A setting's value as the camera file writes it: true and false, not Python's words."""
    if isinstance(value, bool):
        return "true" if value else "false"
    return value


def clean(s):
    """S as text that UTF-8 can hold: a path of bytes that are no UTF-8 keeps the rest."""
    return str(s).encode("utf-8", "surrogateescape").decode("utf-8", "replace")


def text(s):
    return html.escape(clean(s), quote=True)


def number(value):
    """VALUE to four significant digits, in plain digits from 0.001 to a million and with a power
    of ten outside; a minus sign as such."""
    if value == 0:
        return "0"
    size = abs(value)
    if 1e-3 <= size < 1e6:
        shown = "%.*f" % (max(0, 3 - math.floor(math.log10(size))), value)
    else:
        mantissa, exponent = ("%.3e" % value).split("e")
        shown = "%s&#8201;&times;&#8201;10<sup>%d</sup>" % (mantissa, int(exponent))
    return shown.replace("-", "&minus;")


def uncertainty(error):
    """A statistical error to two significant digits, in plain digits (0.00082, 0.25, 12)
    where number() would give them, else as number() does."""
    if not 1e-6 <= abs(error) < 1e6:
        return number(error)
    return "%.*f" % (max(0, 1 - math.floor(math.log10(abs(error)))), error)


def unit(name):
    """A unit as a data sheet writes it (see typeset); the 1 of a ratio as nothing."""
    return "" if name == "1" else typeset(name)


def typeset(s):
    """Text of the results, escaped, with e- as e⁻ and DN2 or DN^2 as DN²."""
    shown = text(s)
    shown = re.sub(r"\be-(?![A-Za-z0-9])", "e&#8315;", shown)
    shown = re.sub(r"\bum\^?2\b", "&micro;m&sup2;", shown)
    return re.sub(r"\bDN(\^?2)\b", "DN&sup2;", shown)


def symbol(name):
    """A figure's symbol as the page shows it (trusted markup); none for a name of no row."""
    row = schema.BY_NAME.get(name)
    return row.symbol if row else ""


def label(name, full):
    """A figure's label without the symbol at its end that the table's column of symbols shows
    (System gain K, Temporal dark noise σ_y.dark)."""
    mark = symbol(name)
    head, _, last = full.rpartition(" ")
    if mark and head:
        plain = re.sub(r"<[^>]*>", "", html.unescape(mark))
        if last.replace("_", "").replace("^", "") == plain:
            full = head
        elif " " in plain:  # a symbol of words, "μ_p.min / A"
            full = re.sub(r"\s%s$" % "".join("_?" + re.escape(c) for c in plain), "", full)
    return text(full)


def label_plain(name, full):
    """label's words without the symbol at their end, as plain text for a plot."""
    return plotted(html.unescape(label(name, full)))


def exposure_unit(exposures_ns):
    """The unit that shows the exposure times in plain numbers: its name and its length in ns."""
    top = max(exposures_ns)
    for name, ns in (("s", 1e9), ("ms", 1e6), ("&micro;s", 1e3)):
        if top >= ns:
            return name, ns
    return "ns", 1.0


def plotted(s):
    """Text typed by a person (a setting, its key, a file's name) as a plot shows it: as typed,
    its dollar signs escaped so that Matplotlib never reads it as mathematical text."""
    return clean(s).replace("$", r"\$")


GREEK = {"&mu;": "\\mu", "&sigma;": "\\sigma", "&eta;": "\\eta", "&delta;": "\\delta"}


def plot_symbol(name):
    """A figure's symbol (the schema's markup) in Matplotlib's mathematical text: μ_p.min as
    μ with p.min set below; words (SNR, DSNU) upright, a quantity's letter in italics."""
    mark = symbol(name)
    if not mark:
        return ""
    parts = re.split(r"(&[a-z]+;|<su[bp]>.*?</su[bp]>)", mark)
    out = []
    for part in parts:
        if part in GREEK:
            out.append(GREEK[part] + " ")
        elif part.startswith("<sub>"):
            out.append("_{\\mathrm{%s}}" % part[5:-6])
        elif part.startswith("<sup>"):
            out.append("^{%s}" % part[5:-6])
        elif re.search("[A-Za-z]{2}", part):
            out.append("\\mathrm{%s}" % part.replace(" ", "\\ "))
        elif part:  # a quantity's letter, in italics: K, 1/K
            out.append(part.replace(" ", "\\ "))
    return "$%s$" % "".join(out).replace(" _", "_").replace(" ^", "^")


def plot_unit(name):
    """A unit in Matplotlib's text: e- as e⁻, DN^2 as DN², a ratio's 1 as nothing."""
    if name == "1":
        return ""
    shown = re.sub(r"\be-(?![A-Za-z0-9])", "e\u207b", plotted(name))
    shown = re.sub(r"\bum\^?2\b", "\u00b5m\u00b2", shown)
    return re.sub(r"\bDN(\^?2)\b", "DN\u00b2", shown)


def number_plain(value):
    """_number for a plot's legend, in Matplotlib's mathematical text: a power of ten typeset
    as such (1.968 x 10 with -4 raised), never a caret."""
    shown = number(value)
    found = re.fullmatch(r"(.*)&#8201;&times;&#8201;10<sup>(.*)</sup>", shown)
    if found:
        shown = r"%s$\times10^{%s}$" % (found.group(1), found.group(2).replace("&minus;", "-"))
    return html.unescape(shown)


def scientific(value):
    """VALUE to four significant digits times a power of ten, whatever its size."""
    if value == 0:
        return "0"
    mantissa, exponent = ("%.3e" % value).split("e")
    return ("%s&#8201;&times;&#8201;10<sup>%d</sup>" % (mantissa, int(exponent))).replace(
        "-", "&minus;")


def column(values):
    """The cells of a column of numbers (None as a dash) in one notation: plain digits where
    every value is from 0.001 to a million (or 0), else each times a power of ten."""
    given = [v for v in values if v is not None and v != 0]
    plain = all(1e-3 <= abs(v) < 1e6 for v in given)
    return ["&mdash;" if v is None else number(v) if plain else scientific(v) for v in values]


def plain(values):
    """The cells of a column of numbers (None as a dash), each to four significant digits in
    plain digits whatever its size: a deviation of -1.845 % and one of 0.0006913 % beside it,
    not powers of ten (-1.845 times 10 to the 0)."""
    cells = []
    for v in values:
        if v is None:
            cells.append("&mdash;")
        elif v == 0 or abs(v) >= 1e-3:
            cells.append(number(v))
        else:
            cells.append(("%.*f" % (3 - math.floor(math.log10(abs(v))), v)).replace("-", "&minus;"))
    return cells
