#!/usr/bin/python3
"""The LibreOffice layout program's checks before the office opens a document, and
the copy it opens, without LibreOffice:

    office_refusals_test.py <office_layout.py>

Packages are built here with zipfile; each case names what it stands for."""

import importlib.util
import io
import os
import struct
import sys
import tempfile
import unittest
import zipfile

program = None

DOCUMENT_XML = (b'<?xml version="1.0" encoding="UTF-8" standalone="yes"?>'
                b'<w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:body>'
                b'<w:p><w:r><w:t>Alpha</w:t></w:r></w:p></w:body></w:document>')
RELS_HEAD = (b'<?xml version="1.0" encoding="UTF-8" standalone="yes"?>'
             b'<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">')
REL = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/"


def package(path, parts, method=zipfile.ZIP_DEFLATED):
    with zipfile.ZipFile(path, "w", method) as out:
        for name, data in parts:
            out.writestr(name, data)
    return path


def read(path):
    with open(path, "rb") as f:
        return f.read()


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


def spaces(size):
    return b"<a>" + b" " * (size - 7) + b"</a>"


class Refusals(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()

    def tearDown(self):
        self.dir.cleanup()

    def path(self, name):
        return os.path.join(self.dir.name, name)

    def refusal(self, parts, method=zipfile.ZIP_DEFLATED):
        return program.refusal_before_open(package(self.path("d.docx"), parts, method))

    def test_documents_that_pass(self):
        cases = {
            "a plain package": [("word/document.xml", DOCUMENT_XML)],
            # Under the floor a part may compress as well as it likes.
            "15 MiB of spaces": [("word/document.xml", spaces(15 << 20))],
            # Stored pictures are not inflated at all.
            "a large stored part": [("word/media/p.bin", os.urandom(3 << 20))],
            # ODF's Basic modules name a DTD beside them; nothing reads it.
            "a DTD beside the package": [("Basic/Standard/M.xml",
                                          b'<?xml version="1.0"?><!DOCTYPE script:module PUBLIC "-//OpenOffice.org//'
                                          b'DTD OfficeDocument 1.0//EN" "module.dtd"><script:module/>')],
            "comments and processing instructions first": [
                ("word/document.xml", b'<?xml version="1.0"?><!-- <!DOCTYPE --><?pi x?>' + DOCUMENT_XML[38:])],
            "exactly the part limit": [("p%d.xml" % k, b"<a/>") for k in range(program.PACKAGE_MAX_PARTS)],
        }
        for case, parts in cases.items():
            with self.subTest(case):
                self.assertIsNone(self.refusal(parts))

    def test_documents_refused(self):
        utf16 = '<?xml version="1.0" encoding="UTF-16"?><!DOCTYPE a [<!ENTITY x "y">]><a/>'.encode("utf-16")
        cases = {
            "one part more than the limit": ([("p%d.xml" % k, b"<a/>") for k in range(program.PACKAGE_MAX_PARTS + 1)],
                                             "parts"),
            "17 MiB of spaces": ([("word/document.xml", spaces(17 << 20))], "declared word/document.xml"),
            "entities": ([("word/document.xml", b'<?xml version="1.0"?><!DOCTYPE w:document [<!ENTITY a "b">]>'
                                                 + DOCUMENT_XML[55:])], "declares a DTD"),
            "entities in UTF-16": ([("word/styles.xml", utf16)], "declares a DTD"),
            "a DTD to be fetched": ([("word/document.xml", b'<?xml version="1.0"?><!DOCTYPE a SYSTEM '
                                                          b'"http://example.com/a.dtd"><a/>')], "declares a DTD"),
            "a DTD on a share": ([("_rels/.rels", b'<!DOCTYPE a SYSTEM "\\\\server\\a.dtd"><a/>')],
                                 "declares a DTD"),
            "no element in the first 64 KiB": ([("word/document.xml", b"<?xml version='1.0'?>" + b" " * (70 << 10)
                                                  + b"<a/>")], "no element"),
        }
        for case, (parts, reason) in cases.items():
            with self.subTest(case):
                refusal = self.refusal(parts)
                self.assertIsNotNone(refusal)
                self.assertEqual(refusal[0], "unsafe-document")
                self.assertIn(reason, refusal[1])

    def test_declared_size_lies(self):
        path = package(self.path("lie.docx"), [("word/document.xml", spaces(1 << 20))])
        with zipfile.ZipFile(path) as archive:
            info = archive.getinfo("word/document.xml")
        data = bytearray(read(path))
        struct.pack_into("<I", data, info.header_offset + 22, 1000)
        central = data.find(b"PK\x01\x02")
        struct.pack_into("<I", data, central + 24, 1000)
        write(path, data)
        refusal = program.refusal_before_open(path)
        self.assertEqual(refusal, ("unsafe-document", "word/document.xml inflates beyond its declared 1000 bytes"))

    def test_not_packages(self):
        empty = self.path("empty.docx")
        open(empty, "wb").close()
        self.assertEqual(program.refusal_before_open(empty), ("open-failed", "empty file"))
        compound = self.path("compound.docx")
        with open(compound, "wb") as f:
            f.write(b"\xd0\xcf\x11\xe0\xa1\xb1\x1a\xe1" + b"\0" * 1000 + "EncryptedPackage".encode("utf-16-le"))
        self.assertEqual(program.refusal_before_open(compound), ("open-failed", "encrypted package"))
        # A compound file without it (a Word 97 document) and a damaged zip are
        # LibreOffice's to judge.
        word97 = self.path("old.doc")
        with open(word97, "wb") as f:
            f.write(b"\xd0\xcf\x11\xe0\xa1\xb1\x1a\xe1" + "WordDocument".encode("utf-16-le") + b"\0" * 1000)
        self.assertIsNone(program.refusal_before_open(word97))
        whole = read(package(self.path("whole.docx"), [("word/document.xml", DOCUMENT_XML)]))
        cut = self.path("cut.docx")
        write(cut, whole[:len(whole) // 2])
        self.assertIsNone(program.refusal_before_open(cut))


class OpenCopy(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.out = os.path.join(self.dir.name, "job")
        os.makedirs(self.out)

    def tearDown(self):
        self.dir.cleanup()

    def copy_of(self, parts, reduced=False):
        source = package(os.path.join(self.dir.name, "d.docx"), parts)
        copy = program.write_open_copy(source, self.out, reduced)
        if copy == source:
            return None
        with zipfile.ZipFile(copy) as archive:
            return {name: archive.read(name) for name in archive.namelist()}

    def test_nothing_to_change_opens_the_document_itself(self):
        rels = RELS_HEAD + ('<Relationship Id="r1" Type="%shyperlink" Target="http://example.com/" '
                            'TargetMode="External"/></Relationships>' % REL).encode()
        self.assertIsNone(self.copy_of([("word/document.xml", DOCUMENT_XML), ("word/_rels/document.xml.rels", rels)]))
        self.assertFalse(os.path.exists(os.path.join(self.out, program.OPEN_COPY_FOLDER)))

    def test_outside_targets_point_nowhere(self):
        rels = RELS_HEAD + (
            '<Relationship Id="r1" Type="%shyperlink" Target="http://example.com/" TargetMode="External"/>'
            '<Relationship Id="r2" Type="%simage" Target="http://example.com/p.png" TargetMode="External"/>'
            '<Relationship Id="r3" Type="%sattachedTemplate" Target="file://server/t.dotx" TargetMode="external"/>'
            '<Relationship Id="r4" Type="%simage" Target="media/p.png"/>'
            '</Relationships>' % (REL, REL, REL, REL)).encode()
        copy = self.copy_of([("word/document.xml", DOCUMENT_XML), ("word/_rels/document.xml.rels", rels)])
        self.assertIsNotNone(copy)
        changed = copy["word/_rels/document.xml.rels"].decode()
        self.assertIn('Target="http://example.com/" TargetMode="External"', changed)  # a link to show stays
        self.assertNotIn("p.png\" TargetMode", changed)
        self.assertNotIn("server", changed)
        self.assertEqual(changed.count('Target="external-target-removed"'), 2)
        self.assertIn('Target="media/p.png"', changed)
        self.assertEqual(copy["word/document.xml"], DOCUMENT_XML)
        program.remove_open_copy(self.out)
        self.assertEqual(os.listdir(self.out), [])

    def test_odf_addresses_go_package_paths_stay(self):
        content = (b'<office:document-content><text:p><draw:frame><draw:image xlink:href="https://example.com/a.png"/>'
                   b'</draw:frame><draw:frame><draw:image xlink:href="Pictures/b.png"/></draw:frame>'
                   b'<text:a xlink:href="https://example.com/">link</text:a></text:p>'
                   b'<text:section><text:section-source xlink:href="../other.odt"/></text:section>'
                   b'</office:document-content>')
        source = os.path.join(self.dir.name, "d.odt")
        with zipfile.ZipFile(source, "w") as out:
            out.writestr("mimetype", b"application/vnd.oasis.opendocument.text", zipfile.ZIP_STORED)
            out.writestr("content.xml", content, zipfile.ZIP_DEFLATED)
        copy = program.write_open_copy(source, self.out, False)
        with zipfile.ZipFile(copy) as archive:
            first = archive.infolist()[0]
            self.assertEqual((first.filename, first.compress_type), ("mimetype", zipfile.ZIP_STORED))
            changed = archive.read("content.xml")
        self.assertIn(b'<draw:image xlink:href=""/>', changed)
        self.assertIn(b'xlink:href="Pictures/b.png"', changed)
        self.assertIn(b'<text:a xlink:href="https://example.com/">', changed)
        self.assertIn(b'<text:section-source xlink:href=""/>', changed)

    def test_reduced_copy_leaves_out_the_comments(self):
        document = DOCUMENT_XML.replace(
            b"<w:r><w:t>Alpha</w:t></w:r>",
            b'<w:commentRangeStart w:id="0"/><w:r><w:t>Alpha</w:t></w:r><w:commentRangeEnd w:id="0"/>'
            b'<w:r><w:commentReference w:id="0"/></w:r>')
        rels = RELS_HEAD + ('<Relationship Id="c" Type="%scomments" Target="comments.xml"/>'
                            '<Relationship Id="s" Type="%sstyles" Target="styles.xml"/></Relationships>'
                            % (REL, REL)).encode()
        parts = [("word/document.xml", document), ("word/_rels/document.xml.rels", rels),
                 ("word/comments.xml", b"<w:comments/>")]
        self.assertIsNone(self.copy_of(parts))  # the first roads open the document as it is
        copy = self.copy_of(parts, reduced=True)
        self.assertNotIn(b"comment", copy["word/document.xml"])
        self.assertIn(b"<w:t>Alpha</w:t>", copy["word/document.xml"])
        self.assertNotIn(b"comments", copy["word/_rels/document.xml.rels"])
        self.assertIn(b"styles.xml", copy["word/_rels/document.xml.rels"])


def main():
    global program
    found = importlib.util.spec_from_file_location("office_layout", sys.argv[1])
    program = importlib.util.module_from_spec(found)
    found.loader.exec_module(program)
    unittest.main(argv=sys.argv[:1], verbosity=2)


if __name__ == "__main__":
    main()
