#!/usr/bin/env python3
"""Writes corpus.txt: the fixed 5,000-character text the typing benchmark types.

About 60 % ASCII (words, punctuation, some line breaks), 30 % CJK, 8 %
accented Latin and Cyrillic, 2 % emoji beyond U+FFFF, mixed in runs the way
real text is. Deterministic: the committed corpus.txt is its output. No
punctuation mark follows a line break, since the PC drops one there by design.
"""
import random
from pathlib import Path

TOTAL = 5000
rng = random.Random(20261215)

ascii_words = ("the quick brown fox jumps over lazy dog phone types into this computer while we keep every "
               "character exact at full speed Quillbox sends text over the local network and the desktop "
               "receives it as keystrokes 42 2026 v1.33 ok yes no").split()
ascii_punct = [",", ".", "!", "?", ";", ":", "-", "(", ")", "'", '"', "/", "@", "#", "%", "&", "*", "+", "="]
cjk = ("今天天气很好我们去公园散步吧手机输入的文字会实时发送到电脑上这是一个测试用的中文句子包含常见汉字"
       "日本語の文章もここに少し入れておきますひらがなカタカナ漢字全部大丈夫です韩国语한국어문장도조금넣었습니다")
cjk_punct = "，。、；：？！「」《》（）"
accented = "àáâäæçèéêëìíîïñòóôöøùúûüýÿßÀÉÎÕÜÇŒœåÅęąłżźćńśĘŁŻőűĞğİışŞ"
cyrillic = "приветмирэтотекстнарусскомязыкеёжзийклмнопрстуфхцчшщъыьэюяПРИВЕТЁЖЗ"
emoji = [chr(c) for c in (0x1F600, 0x1F601, 0x1F602, 0x1F60D, 0x1F44D, 0x1F389, 0x1F680, 0x1F4A1,
                          0x1F31F, 0x1F9E1, 0x1F914, 0x1F64F, 0x1F525, 0x1F4F1, 0x1F5A5, 0x1F496)]

target = {"ascii": int(TOTAL * 0.60), "cjk": int(TOTAL * 0.30), "latin": int(TOTAL * 0.08), "emoji": int(TOTAL * 0.02)}
counts = dict.fromkeys(target, 0)
out = []

def run_ascii(n):
    text = ""
    while len(text) < n:
        word = rng.choice(ascii_words)
        text += word
        r = rng.random()
        if r < 0.12:
            text += rng.choice(ascii_punct)
        text += " "
    return text[:n]

def run_cjk(n):
    return "".join(rng.choice(cjk_punct) if rng.random() < 0.1 else rng.choice(cjk) for _ in range(n))

def run_latin(n):
    pool = accented + cyrillic
    return "".join(rng.choice(pool) for _ in range(n))

def run_emoji(n):
    return "".join(rng.choice(emoji) for _ in range(n))

makers = {"ascii": run_ascii, "cjk": run_cjk, "latin": run_latin, "emoji": run_emoji}
lines_left = 40
while sum(counts.values()) < TOTAL:
    kinds = [k for k in target if counts[k] < target[k]]
    kind = rng.choice(kinds)
    n = min(target[kind] - counts[kind], {"ascii": rng.randint(20, 80), "cjk": rng.randint(8, 40),
                                          "latin": rng.randint(4, 16), "emoji": rng.randint(1, 3)}[kind])
    piece = makers[kind](n)
    if kind == "ascii" and lines_left > 0 and rng.random() < 0.35 and n > 2:
        # A line break inside an ASCII run, followed by a letter.
        cut = rng.randint(1, n - 2)
        piece = piece[:cut] + "\n" + "x" + piece[cut + 2:]
        lines_left -= 1
    out.append(piece)
    counts[kind] += n

text = "".join(out)[:TOTAL]
assert len(text) == TOTAL, len(text)
for i, ch in enumerate(text):
    if ch == "\n" and i + 1 < len(text):
        assert text[i + 1] not in "，。,.？?", "a suppressed mark after a line break"
Path(__file__).with_name("corpus.txt").write_text(text, encoding="utf-8")
# The ASCII corpus has line breaks too, so that neither corpus is one
# endless line (which text views lay out slowly, whoever types).
ascii_lines = []
while sum(len(line) + 1 for line in ascii_lines) < TOTAL:
    ascii_lines.append("x" + run_ascii(rng.randint(150, 350))[1:])
ascii_text = "\n".join(ascii_lines)[:TOTAL]
Path(__file__).with_name("corpus-ascii.txt").write_text(ascii_text, encoding="utf-8")
print({k: sum(1 for c in text if (ord(c) < 128) == (k == "ascii")) for k in ("ascii",)}, "line breaks:", text.count("\n"),
      "beyond U+FFFF:", sum(1 for c in text if ord(c) > 0xFFFF))
