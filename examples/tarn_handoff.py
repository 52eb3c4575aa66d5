"""The hand-off of one research stream to a sub-agent as plain text: the brief's instructions,
the tiers and rules it must keep to, and the lists every company is screened against. A typed
consumer: it passes mypy --strict through the package's stubs, and names the types of the
brief's values where it takes them out."""

import sys

from tarninfra.doctrine import RESEARCH_STREAMS, SOURCES, brief


def handoff(stream: str) -> str:
    result = brief(stream)
    instructions: list[str] = result["instructions"]
    tiers: dict[str, str] = result["tiers"]
    rules: dict[str, str] = result["doctrine"]
    lines = [f"# {stream}", *(f"- {step}" for step in instructions), "", "Source tiers:"]
    lines += [f"  {letter}  {kinds}" for letter, kinds in tiers.items()]
    lines += ["", "Rules:", *(f"  {name}: {text}" for name, text in rules.items())]
    lines += ["", "Screen against: " + ", ".join(SOURCES["screen"])]
    return "\n".join(lines)


def main(argv: list[str]) -> int:
    if len(argv) != 1 or argv[0] not in RESEARCH_STREAMS:
        print("usage: tarn_handoff.py STREAM, one of:", *RESEARCH_STREAMS, sep="\n  ", file=sys.stderr)
        return 2
    print(handoff(argv[0]))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
