"""The word error rate of the Whisper benchmarks: word-level Levenshtein distance over normalised words.

Normalising lower-cases, folds typographic apostrophes to "'" and Russian "ё" to "е", turns hyphens
into spaces, drops punctuation (apostrophes inside words are kept: "l'équipe" is one word) and
spells the numerals 0-20 as English words ("2 minutes" counts as "two minutes"); other languages'
numerals stay digits."""
import re
import unicodedata

NUMBERS = ("zero one two three four five six seven eight nine ten eleven twelve thirteen fourteen "
           "fifteen sixteen seventeen eighteen nineteen twenty").split()


def normalise(text, language="en"):
    text = unicodedata.normalize("NFC", text).lower().replace("\u2019", "'").replace("\u02bc", "'")
    text = text.replace("ё", "е").replace("-", " ")
    words = []
    for word in re.sub(r"[^\w' ]+", " ", text).split():
        word = word.strip("'")
        if language == "en" and word.isdigit() and int(word) < len(NUMBERS):
            word = NUMBERS[int(word)]
        if word:
            words.append(word)
    return words


def edit_distance(ref, hyp):
    row = list(range(len(hyp) + 1))
    for i, r in enumerate(ref, 1):
        prev, row[0] = row[0], i
        for j, h in enumerate(hyp, 1):
            prev, row[j] = row[j], min(row[j] + 1, row[j - 1] + 1, prev + (r != h))
    return row[-1]


def errors(reference, hypothesis, language="en"):
    """(word errors, reference words)."""
    ref = normalise(reference, language)
    return edit_distance(ref, normalise(hypothesis, language)), len(ref)
