#!/usr/bin/env python3
"""A tiny external model for Quindle.

Quindle starts this script in its own folder for every model round and writes one
JSON object to standard input:

    {"model": "...", "prompt": "...", "history": [...], "agent": true}

"prompt" is the newest input (the user's prompt, an answer to a question, or the
"[tool results]" of directives run in the previous round); "history" holds every
earlier message. Whatever the script prints on standard output is the reply, either
as plain text or as a JSON object {"reply": "..."}.

In agent mode a reply can act on the machine through directive lines such as
"!calc 1+2", "!ls ." or "!read notes.txt"; Quindle runs them, then calls the model
again with their results. A reply can also ask the user a question:

    !ask Which colour?
    opt: red
    opt: blue
"""
import json
import sys


def answer(prompt: str, history: list) -> str:
    text = prompt.strip()
    if text.startswith("[tool results]"):
        # The directives of the previous round ran; report what they gave.
        results = text[len("[tool results]"):].strip()
        return "The tools answered:\n" + results
    if text.startswith("calc "):
        return "Let me work that out.\n!calc " + text[len("calc "):]
    if text.startswith("ls "):
        return "Listing it.\n!ls " + text[len("ls "):]
    if text == "colour":
        return "!ask Which colour do you like?\nopt: red\nopt: blue"
    turns = sum(1 for m in history if m.get("role") == "user") + 1
    return f"You said: {prompt} (turn {turns})\nTry: calc 6*7, ls ., colour"


def main() -> None:
    data = json.loads(sys.stdin.read() or "{}")
    reply = answer(data.get("prompt", ""), data.get("history", []))
    # ensure_ascii=False keeps non-ASCII text readable in the reply.
    print(json.dumps({"reply": reply}, ensure_ascii=False))


if __name__ == "__main__":
    main()
