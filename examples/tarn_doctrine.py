"""Prints the doctrine as the `tarn doctrine` command presents it: the source tiers,
the quality bar and the section order."""

from tarninfra.doctrine import QUALITY_BAR, SECTION_ORDER, SOURCE_TIERS


def main() -> None:
    print("SOURCE TIERS")
    for tier, kinds in SOURCE_TIERS.items():
        print(f"  {tier}  {kinds}")
    print("\nQUALITY BAR")
    for rule, text in QUALITY_BAR.items():
        print(f"  {rule}: {text}")
    print("\nSECTION ORDER")
    for number, section in enumerate(SECTION_ORDER, 1):
        print(f"  {number:2}. {section}")


if __name__ == "__main__":
    main()
