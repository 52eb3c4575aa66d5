"""Embedded install assets for tarn-install."""

ASSETS: dict[str, str]
