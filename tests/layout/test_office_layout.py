"""The LibreOffice layout program's own logic, without LibreOffice: the paragraphs
read from word/document.xml, the keys they are compared by, and how LibreOffice's
paragraphs are mapped onto them."""

import importlib.util
import io
import os
import tempfile
import time
import unittest
import zipfile

_PATH = os.environ.get("ORVEX_OFFICE_LAYOUT",
                       os.path.join(os.path.dirname(__file__), "..", "..", "resources", "office_layout.py"))
_spec = importlib.util.spec_from_file_location("office_layout", _PATH)
layout = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(layout)

NS = ('xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main" '
      'xmlns:wps="http://schemas.microsoft.com/office/word/2010/wordprocessingShape"')


def p(text="", section=False):
    ppr = "<w:pPr><w:sectPr/></w:pPr>" if section else ""
    return "<w:p>%s<w:r><w:t>%s</w:t></w:r></w:p>" % (ppr, text) if text else "<w:p>%s</w:p>" % ppr


def table(*rows):
    return "<w:tbl>%s</w:tbl>" % "".join(
        "<w:tr>%s</w:tr>" % "".join("<w:tc>%s</w:tc>" % cell for cell in row) for row in rows)


def docx(body):
    data = io.BytesIO()
    with zipfile.ZipFile(data, "w") as archive:
        archive.writestr("word/document.xml", '<w:document %s><w:body>%s<w:sectPr/></w:body></w:document>'
                         % (NS, body))
    handle = tempfile.NamedTemporaryFile(suffix=".docx", delete=False)
    handle.write(data.getvalue())
    handle.close()
    return handle.name


class DocxParagraphs(unittest.TestCase):
    def read(self, body):
        path = docx(body)
        try:
            return layout.docx_paragraphs(path)
        finally:
            os.remove(path)

    def test_documents(self):
        cases = [
            ("plain paragraphs in order", p("eins") + p("zwei") + p(), [("eins", False), ("zwei", False), ("", False)]),
            ("the paragraph holding a section break ends the section", p("a") + p(section=True) + p("b"),
             [("a", False), ("", True), ("b", False)]),
            ("table cells row by row, a nested table inside its cell",
             p("vor") + table([p("A1"), p("B1") + table([p("inner")])], [p("A2"), p("B2")]) + p("nach"),
             [("vor", False), ("A1", False), ("B1", False), ("inner", False), ("A2", False), ("B2", False),
              ("nach", False)]),
            ("text boxes are stories of their own",
             '<w:p><w:r><w:t>Anker</w:t></w:r><w:r><wps:txbx><w:txbxContent>%s</w:txbxContent></wps:txbx>'
             '<w:t>ende</w:t></w:r></w:p>' % p("im Kasten"),
             [("Ankerende", False)]),
            ("runs of a paragraph joined, field codes left out",
             '<w:p><w:r><w:t xml:space="preserve">Seite </w:t></w:r><w:r><w:instrText> PAGE </w:instrText></w:r>'
             '<w:r><w:t>3</w:t></w:r></w:p>', [("Seite 3", False)]),
            ("deleted text of a tracked change, which both show struck through",
             '<w:p><w:r><w:t xml:space="preserve">bleibt </w:t></w:r><w:del w:id="1" w:author="R"><w:r>'
             '<w:delText>weg</w:delText></w:r></w:del></w:p>', [("bleibt weg", False)]),
            ("an empty body", "", []),
        ]
        for name, body, expected in cases:
            with self.subTest(name):
                self.assertEqual(self.read(body), expected)


class TextKey(unittest.TestCase):
    def test_keys(self):
        cases = [
            ("spaces, tabs and line breaks", "Ab c\td\ne", "Abcde"),
            ("invisible characters", "zero\u200bwidth\ufeff soft\u00adhyphen", "zerowidthsofthyphen"),
            ("control characters of LibreOffice's model", "field\x01 end\x0b", "fieldend"),
            ("Chinese kept as it is", "第一章 总则", "第一章总则"),
            ("nothing left", " \t\u200b", ""),
        ]
        for name, text, expected in cases:
            with self.subTest(name):
                self.assertEqual(layout.text_key(text), expected)


class MapParagraphs(unittest.TestCase):
    def test_mappings(self):
        cases = [
            ("the same paragraphs", ["a", "b", ""], ["a", "b", ""], [(0, 0), (1, 1), (2, 2)]),
            ("a section break's empty paragraph LibreOffice has not got",
             ["a", "", "b"], ["a", "b"], [(0, 0), None, (1, 1)]),
            ("a paragraph LibreOffice split at a page break inside it",
             ["a", "bravocharlie", "d"], ["a", "bravo", "charlie", "d"], [(0, 0), (1, 2), (3, 3)]),
            ("split in three", ["xyz"], ["x", "y", "z"], [(0, 2)]),
            ("a field whose text differs stays in its place",
             ["kopf", "Seite7", "fuss"], ["kopf", "Seite9", "fuss"], [(0, 0), (1, 1), (2, 2)]),
            ("an empty paragraph of LibreOffice's own is skipped",
             ["a", "b"], ["a", "", "b"], [(0, 0), (2, 2)]),
            ("resynchronised on the next exact match ahead in LibreOffice's paragraphs",
             ["a", "d"], ["a", "x", "y", "d"], [(0, 0), (3, 3)]),
            ("resynchronised on the next exact match ahead in the document's paragraphs",
             ["a", "p", "q", "d"], ["a", "d"], [(0, 0), None, None, (1, 1)]),
            # A cover page of framed paragraphs, which LibreOffice takes out of the
            # body: far more than any look-ahead, and the rest is paired all the same.
            ("twenty framed paragraphs LibreOffice's body has not got",
             ["kopf"] + ["rahmen%d" % k for k in range(20)] + ["eins", "zwei", "drei"], ["kopf", "eins", "zwei", "drei"],
             [(0, 0)] + [None] * 20 + [(1, 1), (2, 2), (3, 3)]),
            ("paragraphs of LibreOffice's own, many", ["a", "b"], ["a"] + ["x%d" % k for k in range(30)] + ["b"],
             [(0, 0), (31, 31)]),
            # A text that repeats cannot fix a place; the unique ones around it do.
            ("repeated texts between unique ones", ["a", "r", "r", "b"], ["a", "r", "b"], [(0, 0), (1, 1), None, (2, 2)]),
            ("more of the document's than of LibreOffice's: the one without a match is unpaired",
             ["a", "p", "q", "d"], ["a", "q2", "d"], [(0, 0), None, (1, 1), (2, 2)]),
            ("a text written otherwise in LibreOffice is paired in its place, an extra one further on not",
             ["kopf", "seitezwei7von9", "mitte", "fuss"], ["kopf", "seitezwei9von9", "fuss"],
             [(0, 0), (1, 1), None, (2, 2)]),
            ("LibreOffice has nothing", ["a", "b"], [], [None, None]),
            ("the document has nothing", [], ["a"], []),
        ]
        for name, xml, lo, expected in cases:
            with self.subTest(name):
                self.assertEqual(layout.map_paragraphs(xml, lo), expected)


class FillAndSections(unittest.TestCase):
    def test_fill_missing(self):
        cases = [
            ("a gap takes the end of the paragraph before", [(1, 2), None, (3, 3)], [(1, 2), (2, 2), (3, 3)]),
            ("leading gaps take the start of the first known", [None, None, (4, 5)], [(4, 4), (4, 4), (4, 5)]),
            ("nothing known: page 1", [None], [(1, 1)]),
            ("nothing to fill", [], []),
        ]
        for name, pages, expected in cases:
            with self.subTest(name):
                self.assertEqual(layout.fill_missing(pages), expected)

    def test_section_spans(self):
        cases = [
            ("one section", [False, False], [(1, 1), (1, 2)], 2, [(1, 2)]),
            ("two sections, the break in the second paragraph",
             [False, True, False], [(1, 1), (1, 1), (2, 3)], 3, [(1, 1), (2, 3)]),
            ("the last paragraph ends a section: the final one starts where it ends",
             [False, True], [(1, 1), (2, 2)], 2, [(1, 2), (2, 2)]),
            ("no paragraphs: the whole document", [], [], 3, [(1, 3)]),
        ]
        for name, ends, pages, total, expected in cases:
            with self.subTest(name):
                self.assertEqual(layout.section_spans(ends, pages, total), expected)


class Progress(unittest.TestCase):
    def test_lines(self):
        class Report:
            def __init__(self):
                self.lines = []

            def line(self, text):
                self.lines.append(text)

        report = Report()
        now = [100.0]
        ticker = layout._Ticker(report, 1000, clock=lambda: now[0])
        for done in range(1, 1001):
            ticker.tick(done)
        self.assertEqual(report.lines, ["PREP stage=progress done=%d total=1000" % n for n in (400, 800)])
        # A stretch as long as the interval reports without a 400th paragraph,
        # once, and the interval starts again.
        now[0] += layout.PROGRESS_SECONDS
        ticker.wait(801)
        ticker.wait(802)
        self.assertEqual(report.lines[2:], ["PREP stage=progress done=801 total=1000"])
        now[0] += layout.PROGRESS_SECONDS
        ticker.tick(803)
        self.assertEqual(report.lines[3:], ["PREP stage=progress done=803 total=1000"])

    def test_busy_lines(self):
        """A busy line when a step begins and then at every interval, with the
        whole seconds since the step began; none once stopped."""
        lines = []

        class Report:
            def line(self, text):
                lines.append(text)

        def wait_for(line):
            for _ in range(60000):
                if line in lines:
                    return
                time.sleep(0.001)

        now = [50.0]
        busy = layout._Heartbeat(Report(), every=0.001, clock=lambda: now[0])
        busy.step("open")
        self.assertEqual(lines[0], "PREP stage=busy step=open seconds=0")
        now[0] += 2.7
        wait_for("PREP stage=busy step=open seconds=2")
        busy.step("count")
        self.assertEqual(lines[-1], "PREP stage=busy step=count seconds=0")
        now[0] += 1.2
        wait_for("PREP stage=busy step=count seconds=1")
        busy.stop()
        stopped = list(lines)
        time.sleep(0.05)
        self.assertEqual(lines, stopped)
        self.assertEqual(lines[-1], "PREP stage=busy step=count seconds=1")
        # Each step's lines together, in order.
        shown = [line for k, line in enumerate(lines) if k == 0 or lines[k - 1] != line]
        self.assertEqual(shown, ["PREP stage=busy step=%s seconds=%d" % pair
                                 for pair in (("open", 0), ("open", 2), ("count", 0), ("count", 1))])

if __name__ == "__main__":
    unittest.main()
