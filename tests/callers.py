"""What brief's tests and the reliability sweeps share: streams and keyword names that run code
of their own inside brief, and the first instruction that a stream's text makes."""


def first_instruction(text):
    return f"Research ONLY the '{text}' topic for the target company."


class Formats:
    """A stream whose format operation gives `text`, or raises a new `error` of it."""

    def __init__(self, text, error=None):
        self.text, self.error = text, error

    def __format__(self, spec):
        assert spec == ""
        if self.error:
            raise self.error(self.text)
        return self.text

    def __repr__(self):
        return f"Formats({self.text!r}, {self.error and self.error.__name__})"


class Shown(str):
    """A string whose str differs from its content."""

    def __str__(self):
        return "shown"


class AliasKeyword(str):
    """A keyword name that its own equality makes equal to "stream"."""

    def __eq__(self, other):
        return other == "stream"

    __hash__ = str.__hash__


class FailingKeyword(str):
    """A keyword name whose equality raises."""

    def __eq__(self, other):
        raise LookupError("no comparing")

    __hash__ = str.__hash__
