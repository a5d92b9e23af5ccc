#!/usr/bin/env python3
"""Answers the demo form: reads the POSTed fields and shows them back."""
import html
import os
import sys
import urllib.parse


def page(title, body):
    sys.stdout.write("Content-type: text/html\n\n")
    sys.stdout.write(f"<html><head><title>{title}</title>"
                     '<link rel="stylesheet" href="/style.css"></head><body>\n'
                     f"<h1>{title}</h1>\n{body}\n"
                     '<p><a href="/form.html">Back to the form</a></p></body></html>\n')


method = os.environ.get("REQUEST_METHOD", "")
if method != "POST":
    # A local location: the server answers with the form itself.
    sys.stdout.write("Location: /form.html\n\n")
    sys.exit(0)

# The script reads exactly CONTENT_LENGTH bytes: the connection stays open.
try:
    length = max(0, int(os.environ.get("CONTENT_LENGTH", "0")))
except ValueError:
    length = 0
data = sys.stdin.buffer.read(length) if length else b""
fields = urllib.parse.parse_qsl(data.decode("utf-8", "replace"), keep_blank_values=True)

name = next((value for key, value in fields if key == "name"), "").strip() or "stranger"
rows = "\n".join(f"<tr><td><code>{html.escape(key)}</code></td><td>{html.escape(value)}</td></tr>"
                 for key, value in fields)
page("Thank you, " + html.escape(name),
     f"<p>The server handed this script {length} bytes of type "
     f"<code>{html.escape(os.environ.get('CONTENT_TYPE', ''))}</code>:</p>\n"
     f"<table>{rows}</table>")
