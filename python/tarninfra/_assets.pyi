"""Embedded install assets for tarn-install."""

from typing import Any

ASSETS: dict[str, str]
__test__: dict[str, Any]
