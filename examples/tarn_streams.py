"""`tarn streams` as the tool offers it: with no argument, the research streams; with a
stream's name, that stream's brief as JSON, ready to hand to a sub-agent."""

import json
import sys

from tarninfra.doctrine import RESEARCH_STREAMS, brief


def main(argv: list[str]) -> int:
    if len(argv) > 1:
        print("usage: tarn_streams.py [STREAM]", file=sys.stderr)
        return 2
    if not argv:
        for number, stream in enumerate(RESEARCH_STREAMS, 1):
            print(f"{number}. {stream}")
        return 0
    print(json.dumps(brief(argv[0]), indent=2, ensure_ascii=False))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
