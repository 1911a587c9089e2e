#!/usr/bin/env python3
"""Writes a corpus of mixed notes and code for the documents index benchmark.

Usage: bench/docs_corpus.py FOLDER [MEGABYTES]   (default 50)
Deterministic: the same folder comes out every time. Notes are Markdown prose with
headings (about one paragraph in ten in Chinese), code is C++- and Python-like text. Words
follow Zipf's law over a vocabulary of 30,000 (function words most frequent, as in real
text); the topic words below, which the benchmark's questions use, come up in one word of 20.
"""
import bisect
import itertools
import os
import random
import sys

WORDS = ("report budget meeting project server client release invoice contract design review "
         "schedule garden recipe travel hotel flight storage backup network policy customer "
         "team quarter revenue market product feature issue document research analysis plan "
         "migration database index query cache latency memory thread worker queue channel").split()
HAN = "的一是在不了有和人这中大为上个国我以要他时来用们生到作地于出就分对成会可主发年动同工也能下过子说产种面而方后多定行学法所民得经十三之进着等部度家电力里如水化高自二理起小物现实加量都两体制机当使点从业本去把性好应开它合还因由其些然前外天政四日那社义事平形相全表间样与关各重新线内数正心反你明看原又么利比或但质气第向道命此变条只没结解问意建月公无系军很情者最立代想已通并提直题党程展五果料象员革位入常文总次品式活设及管特件长求老头基资边流路级少图山统接知较将组见计别她手角期根论运农指几九区强放决西被干做必战先回则任取据处队南给色光门即保治北造百规热领七海口东导器压志世金增争济阶油思术极交受联什认六共权收证改清己美再采转更单风切打白教速花带安场身车例真务具万每目至达走积示议声报斗完类八离华名确才科张信马节话米整空元况今集温传土许步群广石记需段研界拉林律叫且究观越织装影算低持音众书布复容儿须际商非验连断深难近矿千周委素技备半办青省列习响约支般史感劳便团往酸历市克何除消构府称太准精值号率族维划选标写存候毛亲快效斯院查江型眼王按格养易置派层片始却专状育厂京识适属圆包火住调满县局照参红细引听该铁价严"
FUNCTION_WORDS = ("the of and to a in is that for it as was with be by on not he this are or his from "
                  "at which but have an they you were her she there been one all we their").split()
SYLLABLES = "ka ri to me lo sa nu vi de po ran tel mor quin bas fen gul hap zor wex dri tam".split()


def vocabulary(rng, size=30000):
    words = list(FUNCTION_WORDS)
    seen = set(words) | set(WORDS)
    while len(words) < size:
        word = "".join(rng.choice(SYLLABLES) for _ in range(rng.randint(2, 4)))
        if word not in seen:
            seen.add(word)
            words.append(word)
    return words


VOCAB = vocabulary(random.Random(99))
# Zipf's law: the word of rank r comes up in proportion to 1/r.
CUMULATIVE = list(itertools.accumulate(1.0 / (r + 1) for r in range(len(VOCAB))))


def word(rng):
    if rng.random() < 0.05:
        return rng.choice(WORDS)
    return VOCAB[bisect.bisect_left(CUMULATIVE, rng.random() * CUMULATIVE[-1])]


KEYWORDS = "int auto const return if else for while struct class namespace template void bool".split()


def sentence(rng):
    n = rng.randint(6, 18)
    words = [word(rng) for _ in range(n)]
    if rng.random() < 0.3:
        words.append(str(rng.randint(1, 5000)))
    return " ".join(words).capitalize() + "."


def chinese(rng):
    return "".join(rng.choice(HAN) for _ in range(rng.randint(40, 160))) + "。"


def note(rng, size):
    out = []
    total = 0
    while total < size:
        if rng.random() < 0.15:
            part = "#" * rng.randint(1, 3) + " " + " ".join(word(rng) for _ in range(3)).title()
        elif rng.random() < 0.1:
            part = chinese(rng)
        else:
            part = " ".join(sentence(rng) for _ in range(rng.randint(2, 6)))
        out.append(part)
        total += len(part) + 2
    return "\n\n".join(out) + "\n"


def code(rng, size, python):
    out = []
    total = 0
    depth = 0
    while total < size:
        ident = word(rng) + "_" + word(rng)
        if python:
            line = "    " * depth + rng.choice([f"def {ident}(value):", f"{ident} = compute('{rng.choice(WORDS)}', {rng.randint(0, 99)})",
                                                 f"return {ident}", f"# {sentence(rng)}"])
            depth = 1 if line.endswith(":") else max(0, depth - (rng.random() < 0.2))
        else:
            line = "  " * depth + rng.choice([f"{rng.choice(KEYWORDS)} {ident}({rng.choice(WORDS)}) {{",
                                                 f"{ident} += {rng.randint(0, 999)};", "}", f"// {sentence(rng)}"])
            depth = min(4, depth + 1) if line.endswith("{") else max(0, depth - (line.strip() == "}"))
        out.append(line)
        total += len(line) + 1
    return "\n".join(out) + "\n"


def main():
    folder = sys.argv[1]
    megabytes = float(sys.argv[2]) if len(sys.argv) > 2 else 50
    rng = random.Random(1234)
    target = int(megabytes * 1024 * 1024)
    written = 0
    n = 0
    while written < target:
        sub = os.path.join(folder, f"area{n % 40:02d}", f"part{(n // 40) % 10}")
        os.makedirs(sub, exist_ok=True)
        size = int(rng.lognormvariate(9.3, 0.8))
        kind = rng.random()
        if kind < 0.6:
            name, body = f"note{n:05d}.md", note(rng, size)
        elif kind < 0.8:
            name, body = f"mod{n:05d}.cpp", code(rng, size, False)
        else:
            name, body = f"tool{n:05d}.py", code(rng, size, True)
        data = body.encode("utf-8")
        with open(os.path.join(sub, name), "wb") as f:
            f.write(data)
        written += len(data)
        n += 1
    print(f"{n} files, {written / 1048576:.1f} MB in {folder}")


if __name__ == "__main__":
    main()
