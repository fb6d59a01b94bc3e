# The version of the library this package is written for: OVTUNE_VERSION_STRING
# of include/ovtune.h (a test holds the two equal). pyproject.toml reads it here.
__version__ = "1.0.0"
