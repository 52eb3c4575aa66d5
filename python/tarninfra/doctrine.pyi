"""tarninfra.doctrine — research quality doctrine as executable constants."""

from typing import Any as Any

SOURCE_TIERS: dict[str, str]
QUALITY_BAR: dict[str, str]
SECTION_ORDER: list[str]
RESEARCH_STREAMS: list[str]
SOURCES: dict[str, list[str]]
__test__: dict[str, Any]

def brief(stream: str) -> dict[str, Any]:
    """Return a self-contained brief for one parallel research stream."""
