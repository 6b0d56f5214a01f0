"""Sphinx configuration: the pages are Markdown (MyST), the API reference comes
from the docstrings, and `make docs` builds with warnings as errors."""

project = "corvane.ostrel"
author = "the corvane.ostrel developers"
extensions = ["myst_parser", "sphinx.ext.autodoc", "sphinx.ext.napoleon"]
source_suffix = {".md": "markdown"}
root_doc = "index"
exclude_patterns = ["_build"]
myst_heading_anchors = 3
autodoc_member_order = "bysource"
autodoc_default_options = {"members": True}
html_theme = "pydata_sphinx_theme"
html_title = "corvane.ostrel"
html_theme_options = {"navigation_with_keys": False}


def _plain_attribute_names(app, what, name, obj, options, lines):
    """The docstrings are plain text: scikit-learn's fitted attributes end in
    an underscore (embedding_), which reStructuredText would read as links."""
    import re

    lines[:] = [re.sub(r"\b(\w+)_(?=[\s,.;:)\]}'\"]|$)", r"\1\\_", line) for line in lines]


def setup(app):
    app.connect("autodoc-process-docstring", _plain_attribute_names)
