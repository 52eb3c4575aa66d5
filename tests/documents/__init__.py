"""The tests of the carried documents; their shared readers are in ``documents.support``."""
