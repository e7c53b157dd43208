#!/usr/bin/python3
"""Writes the layout tests' documents into a folder (python-docx):

    office_docs.py <folder> [bench]

Known-answer documents come with <name>.expected.json, the page map LibreOffice
must give (linesPerPage only where every paragraph is one line); the others are
checked against LibreOffice's own PDF export; "bench" writes the benchmark's
documents instead. Every word is unique, so that a word
found on a page was put there by its own paragraph."""

import json
import os
import sys

import docx
from docx.enum.section import WD_SECTION
from docx.enum.text import WD_BREAK
from docx.shared import Pt

counter = [0]


def words(n, chinese=False):
    out = []
    for _ in range(n):
        counter[0] += 1
        out.append(("词%d语" if chinese and counter[0] % 3 == 0 else "w%da") % counter[0])
    return " ".join(out)


def save(d, folder, name, expected=None):
    d.save(os.path.join(folder, name))
    if expected is not None:
        with open(os.path.join(folder, name + ".expected.json"), "w") as f:
            json.dump(expected, f)


def breaks(folder):
    d = docx.Document()
    d.add_paragraph("Alpha 第一页")
    p = d.add_paragraph("Bravo ")
    p.add_run().add_break(WD_BREAK.PAGE)  # inside the paragraph
    p.add_run("Charlie 第二页")
    d.add_paragraph("Delta")
    d.add_paragraph("Echo 第三页").paragraph_format.page_break_before = True
    d.add_heading("第三章 Heading", 1)
    p = d.add_paragraph("Foxtrot")
    p.add_run().add_break(WD_BREAK.PAGE)  # at the paragraph's end
    d.add_paragraph("Golf 第四页")
    save(d, folder, "breaks.docx", {
        "totalPages": 4,
        "paragraphs": [[1, 1], [1, 2], [2, 2], [3, 3], [3, 3], [3, 3], [4, 4]],
        "sections": [[1, 4]],
        "linesPerPage": [2, 2, 3, 1]})


def sections(folder):
    d = docx.Document()
    d.add_paragraph("Section one alpha")
    d.add_section(WD_SECTION.NEW_PAGE)  # an empty paragraph holds the first section's end
    d.add_paragraph("Section two bravo 第二节")
    d.add_section(WD_SECTION.CONTINUOUS)
    d.add_paragraph("Section three charlie")
    save(d, folder, "sections.docx", {
        "totalPages": 2,
        "paragraphs": [[1, 1], [1, 1], [2, 2], [2, 2], [2, 2]],
        "sections": [[1, 1], [2, 2], [2, 2]],
        "linesPerPage": [1, 2]})  # the holders are not rendered


def empty(folder):
    save(docx.Document(), folder, "empty.docx", {
        "totalPages": 1, "paragraphs": [], "sections": [[1, 1]], "linesPerPage": [1]})


def mixed(folder):
    d = docx.Document()
    d.styles["Normal"].font.size = Pt(11)
    d.add_heading("第一章 " + words(3), 1)
    for i in range(12):
        d.add_paragraph(words(40, chinese=i % 2 == 1))
    d.add_heading("表格 " + words(2), 2)
    table = d.add_table(rows=30, cols=3)
    table.style = "Table Grid"
    for r, row in enumerate(table.rows):
        for c, cell in enumerate(row.cells):
            cell.text = words(6 if c else 12, chinese=c == 1)
    d.add_paragraph(words(20))
    # One row that spans three pages: a cell of many paragraphs.
    tall = d.add_table(rows=1, cols=2)
    tall.style = "Table Grid"
    tall.cell(0, 0).text = words(5)
    for i in range(110):
        tall.cell(0, 1).add_paragraph(words(8, chinese=i % 4 == 0))
    d.add_paragraph(words(30))
    # A nested table.
    outer = d.add_table(rows=2, cols=2)
    outer.style = "Table Grid"
    for r in range(2):
        for c in range(2):
            outer.cell(r, c).text = words(4)
    inner = outer.cell(1, 1).add_table(rows=2, cols=2)
    for r in range(2):
        for c in range(2):
            inner.cell(r, c).text = words(3, chinese=True)
    d.add_section(WD_SECTION.NEW_PAGE)
    d.add_heading("第二章 " + words(2), 1)
    for i in range(20):
        d.add_paragraph(words(35, chinese=i % 3 == 0))
    d.add_section(WD_SECTION.CONTINUOUS)
    for i in range(6):
        d.add_paragraph(words(25))
    save(d, folder, "mixed.docx")


def chapters(count):
    d = docx.Document()
    for chapter in range(count):
        d.add_heading("第%d章 %s" % (chapter + 1, words(2)), 1)
        for i in range(100):
            d.add_paragraph(words(24 if i % 5 else 60, chinese=i % 2 == 0))
        if chapter % 3 == 2:
            d.add_paragraph(words(5)).add_run().add_break(WD_BREAK.PAGE)
    return d


def hundred(folder):
    save(chapters(10), folder, "hundred.docx")


def main():
    folder = sys.argv[1]
    os.makedirs(folder, exist_ok=True)
    if sys.argv[2:] == ["bench"]:
        # About 10, 100 and 500 pages.
        for pages in (10, 100, 500):
            save(chapters(pages // 10), folder, "pages%d.docx" % pages)
        return
    for make in (breaks, sections, empty, mixed, hundred):
        make(folder)


if __name__ == "__main__":
    main()
