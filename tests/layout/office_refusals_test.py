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


class InFolder(unittest.TestCase):
    """A test in a folder of its own, with a job folder inside."""

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.out = os.path.join(self.dir.name, "job")
        os.makedirs(self.out)

    def tearDown(self):
        self.dir.cleanup()

    def path(self, name):
        return os.path.join(self.dir.name, name)


class Refusals(InFolder):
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


class OpenCopy(InFolder):
    def copy_of(self, parts, reduced=False):
        source = package(os.path.join(self.dir.name, "d.docx"), parts)
        copy = program.write_open_copy(source, self.out, reduced)
        if copy == source:
            return None
        with zipfile.ZipFile(copy) as archive:
            return {name: archive.read(name) for name in archive.namelist()}

    def test_nothing_to_change_opens_the_document_itself(self):
        rels = RELS_HEAD + ('<Relationship Id="r1" Type="%sstyles" Target="styles.xml"/>'
                            '<Relationship Id="r2" Type="%shyperlink" Target="#top"/></Relationships>'
                            % (REL, REL)).encode()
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
        # A hyperlink too: the office resolves a reference by its id, whatever the type.
        self.assertNotIn("example.com", changed)
        self.assertNotIn("TargetMode", changed)
        self.assertNotIn("server", changed)
        self.assertEqual(changed.count('Target="external-target-removed"'), 3)
        self.assertIn('Target="media/p.png"', changed)
        self.assertEqual(copy["word/document.xml"], DOCUMENT_XML)
        program.remove_open_copy(self.out)
        self.assertEqual(os.listdir(self.out), [])

    def test_odf_addresses_go_package_paths_stay(self):
        content = (b'<office:document-content xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" '
                   b'xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" '
                   b'xmlns:draw="urn:oasis:names:tc:opendocument:xmlns:drawing:1.0" '
                   b'xmlns:xlink="http://www.w3.org/1999/xlink">'
                   b'<text:p><draw:frame><draw:image xlink:href="https://example.com/a.png"/>'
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
        self.assertIn(b'<text:a xlink:href="">', changed)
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


ODF_NS = ('xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" '
          'xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" '
          'xmlns:style="urn:oasis:names:tc:opendocument:xmlns:style:1.0" '
          'xmlns:draw="urn:oasis:names:tc:opendocument:xmlns:drawing:1.0" '
          'xmlns:xlink="http://www.w3.org/1999/xlink"')
CONTENT_TYPES = (b'<?xml version="1.0" encoding="UTF-8"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/'
                 b'content-types"><Default Extension="xml" ContentType="application/xml"/><Override PartName='
                 b'"/word/document.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.'
                 b'document.main+xml"/></Types>')
ODT_MIME = b"application/vnd.oasis.opendocument.text"


def odt(path, parts):
    with zipfile.ZipFile(path, "w") as out:
        out.writestr("mimetype", ODT_MIME, zipfile.ZIP_STORED)
        for name, data in parts:
            out.writestr(name, data, zipfile.ZIP_DEFLATED)
    return path


def docx(path, parts=()):
    return package(path, [("[Content_Types].xml", CONTENT_TYPES), ("word/document.xml", DOCUMENT_XML)] + list(parts))


def outside_rels(address):
    return RELS_HEAD + ('<Relationship Id="x" Type="%simage" Target="%s" TargetMode="External"/>'
                        '</Relationships>' % (REL, address)).encode()


class XmlNeutraliser(InFolder):
    """Outside links as any XML reader reads them, in every part and in embedded documents."""

    def parts_of(self, copy):
        with zipfile.ZipFile(copy) as archive:
            return {name: archive.read(name) for name in archive.namelist()}

    def test_odf_spellings_the_regular_expression_missed(self):
        spellings = {
            "a character reference": "<draw:image xlink:href=\"&#104;ttp://127.0.0.2/a.png\"/>",
            "single quotes": "<draw:image xlink:href='http://127.0.0.2/b.png'/>",
            "another prefix": "<d:image xmlns:d=\"urn:oasis:names:tc:opendocument:xmlns:drawing:1.0\" "
                              "xmlns:xl=\"http://www.w3.org/1999/xlink\" xl:href=\"http://127.0.0.2/c.png\"/>",
            "a line break before =": "<draw:image xlink:href\n=\"http://127.0.0.2/d.png\"/>",
            "any element": "<style:background-image xlink:href=\"file:///etc/passwd\"/>",
            "a share": "<draw:image xlink:href=\"\\\\server\\share\\e.png\"/>",
        }
        for case, element in spellings.items():
            with self.subTest(case):
                for part in ("content.xml", "styles.xml", "Object 1/content.xml"):
                    xml = ('<office:document-styles %s><style:master-page><style:header><text:p>%s</text:p>'
                           '</style:header></style:master-page></office:document-styles>' % (ODF_NS, element))
                    source = odt(os.path.join(self.dir.name, "d.odt"), [(part, xml.encode())])
                    copy = program.write_open_copy(source, self.out, False)
                    self.assertNotEqual(copy, source)
                    changed = self.parts_of(copy)[part]
                    for gone in (b"127.0.0.2", b"passwd", b"server", b"&#104;"):
                        self.assertNotIn(gone, changed, part)
                    self.assertIn(b'href=""', changed)
                    # Still the same XML: prefixes as they were.
                    self.assertIn(b"<office:document-styles", changed)
                    program.remove_open_copy(self.out)

    def test_package_paths_and_anchors_stay(self):
        xml = ('<office:document-content %s><draw:image xlink:href="Pictures/p.png"/><text:a xlink:href="#mark">'
               'x</text:a><draw:object xlink:href="./Object 1"/></office:document-content>' % ODF_NS).encode()
        source = odt(os.path.join(self.dir.name, "d.odt"), [("content.xml", xml)])
        self.assertEqual(program.write_open_copy(source, self.out, False), source)

    def test_every_relationship_part_and_a_hyperlink_type(self):
        header_rels = outside_rels("http://127.0.0.2/h.png")
        hyperlink = RELS_HEAD + ('<Relationship Id="h" Type="%shyperlink" Target="http://127.0.0.2/x" '
                                 "TargetMode='External'/></Relationships>" % REL).encode()
        source = docx(os.path.join(self.dir.name, "d.docx"),
                      [("word/_rels/header1.xml.rels", header_rels), ("word/_rels/document.xml.rels", hyperlink),
                       ("word/glossary/_rels/document.xml.rels", outside_rels("&#104;ttp://127.0.0.2/g"))])
        copy = program.write_open_copy(source, self.out, False)
        for name, data in self.parts_of(copy).items():
            self.assertNotIn(b"127.0.0.2", data, name)
            self.assertNotIn(b"TargetMode", data, name)

    def test_embedded_documents_neutralised_or_dropped(self):
        def inner(path, depth):
            parts = [("word/_rels/document.xml.rels", outside_rels("http://127.0.0.2/inner%d.png" % depth))]
            if depth:
                parts.append(("word/embeddings/inner.docx", read(inner(path + "i", depth - 1))))
            return docx(path, parts)

        deepest = program.EMBEDDED_MAX_DEPTH + 1
        source = docx(os.path.join(self.dir.name, "outer.docx"),
                      [("word/embeddings/Microsoft_Word_Document.docx", read(inner(self.path("e"), deepest)))])
        copy = program.write_open_copy(source, self.out, False)
        seen = []

        def walk(data, depth):
            with zipfile.ZipFile(io.BytesIO(data)) as archive:
                for name in archive.namelist():
                    part = archive.read(name)
                    self.assertNotIn(b"127.0.0.2", part, (depth, name))
                    if part.startswith(b"PK"):
                        walk(part, depth + 1)
            seen.append(depth)

        walk(read(copy), 0)
        # Neutralised down to the depth limit; the objects below it left out.
        self.assertEqual(max(seen), program.EMBEDDED_MAX_DEPTH)

    def test_a_copy_that_cannot_be_made_ends_the_job(self):
        rels = outside_rels("http://127.0.0.2/p.png")
        source = docx(self.path("crc.docx"), [("word/_rels/document.xml.rels", rels),
                                              ("customXml/unused.xml", b"<a>" + b"x" * 2000 + b"</a>")])
        with zipfile.ZipFile(source) as archive:
            info = archive.getinfo("customXml/unused.xml")
        data = bytearray(read(source))
        struct.pack_into("<I", data, info.header_offset + 14, info.CRC ^ 1)
        central = data.find(b"PK\x01\x02")
        while central >= 0:
            length = struct.unpack_from("<H", data, central + 28)[0]
            if data[central + 46:central + 46 + length] == b"customXml/unused.xml":
                struct.pack_into("<I", data, central + 16, info.CRC ^ 1)
            central = data.find(b"PK\x01\x02", central + 4)
        write(source, data)
        with self.assertRaises(program.CopyFailed) as failed:
            program.write_open_copy(source, self.out, False)
        self.assertEqual(failed.exception.code, "open-failed")
        self.assertFalse(os.path.exists(os.path.join(self.out, program.OPEN_COPY_FOLDER)))
        # Not well-formed where the office reads relationships: not opened either.
        broken = docx(self.path("broken.docx"), [("word/_rels/document.xml.rels", rels[:-20])])
        with self.assertRaises(program.CopyFailed):
            program.write_open_copy(broken, self.out, False)
        # A folder the copy cannot be written to: an error of the job, not the original.
        blocked = os.path.join(self.dir.name, "blocked")
        write(blocked, b"a file where the job folder should be")
        fine = docx(self.path("fine.docx"), [("word/_rels/document.xml.rels", rels)])
        with self.assertRaises(program.CopyFailed) as failed:
            program.write_open_copy(fine, blocked, False)
        self.assertEqual(failed.exception.code, "prep-failed")

    def test_flat_odf(self):
        xml = ('<?xml version="1.0"?><office:document %s office:mimetype="application/vnd.oasis.opendocument.text">'
               '<office:body><office:text><draw:image xlink:href=\'http://127.0.0.2/f.png\'/></office:text>'
               '</office:body></office:document>' % ODF_NS).encode()
        source = self.path("d.fodt")
        write(source, xml)
        self.assertIsNone(program.format_refusal(source))
        copy = program.write_open_copy(source, self.out, False)
        self.assertNotEqual(copy, source)
        self.assertNotIn(b"127.0.0.2", read(copy))

    def test_converted_document_neutralised_in_place(self):
        converted = docx(self.path("converted.docx"),
                         [("word/_rels/document.xml.rels", outside_rels("http://127.0.0.2/included.png"))])
        program.neutralise_in_place(converted, self.out)
        self.assertNotIn(b"127.0.0.2", b"".join(self.parts_of(converted).values()))
        self.assertEqual(os.listdir(self.out), [])


class OneShot(InFolder):
    """The one-shot conversion, with stand-in offices: the arguments are the
    office's, the output is taken from where it names it."""

    def office(self, body):
        path = self.path("soffice.bin")
        write(path, ("#!/bin/sh\n"
                     "for a in \"$@\"; do last=$a; done\n"
                     "while [ $# -gt 0 ]; do [ \"$1\" = --outdir ] && out=$2; shift; done\n" + body).encode())
        os.chmod(path, 0o755)
        return path

    def test_converted_after_the_restart_a_new_profile_asks_for(self):
        # 81 on the first start (a new profile), the .docx on the second.
        office = self.office('if [ -e "$out/../again" ]; then cp "$last" "$out/document.docx"; exit 0; fi\n'
                             'touch "$out/../again"; exit 81\n')
        doc = self.path("comment.doc")
        write(doc, b"the document")
        converted = program.convert_once(office, doc, self.out, 30)
        self.assertEqual(converted, os.path.join(self.out, "converted.docx"))
        self.assertEqual(read(converted), b"the document")
        # Nothing of the one-shot office is left.
        self.assertEqual(os.listdir(self.out), ["converted.docx"])

    def test_failures_end_the_job(self):
        doc = self.path("comment.odt")
        write(doc, b"the document")
        for body, seconds, says in (("exit 0\n", 30, "gave no .docx"), ("exit 134\n", 30, "exit 134"),
                                    ("exec sleep 30\n", 1, "took over 1 s")):
            with self.subTest(body=body):
                with self.assertRaises(program.CopyFailed) as raised:
                    program.convert_once(self.office(body), doc, self.out, seconds)
                self.assertEqual(raised.exception.code, "prep-failed")
                self.assertIn(says, str(raised.exception))
                self.assertEqual(os.listdir(self.out), [])


class Formats(InFolder):
    """The bytes against the name, before anything opens the file."""

    def test_documents_that_pass(self):
        word97 = self.path("old.doc")
        write(word97, b"\xd0\xcf\x11\xe0\xa1\xb1\x1a\xe1" + "WordDocument".encode("utf-16-le") + b"\0" * 1000)
        rtf = self.path("r.doc")
        write(rtf, b"{\\rtf1\\ansi {\\field{\\*\\fldinst INCLUDEPICTURE \"http://127.0.0.2/p\" \\\\d}}}")
        cases = {
            "a .docx": docx(self.path("d.docx")),
            "an .odt named .docx": odt(self.path("o.docx"), [("content.xml", b"<a/>")]),
            "Word 97": word97,
            "RTF named .doc": rtf,
        }
        for case, path in cases.items():
            with self.subTest(case):
                self.assertIsNone(program.format_refusal(path))

    def test_binary_documents_only_for_an_isolated_office(self):
        word97 = self.path("old.doc")
        write(word97, b"\xd0\xcf\x11\xe0\xa1\xb1\x1a\xe1" + "WordDocument".encode("utf-16-le") + b"\0" * 1000)
        rtf = self.path("r.rtf")
        write(rtf, b"{\\rtf1 x}")
        for path in (word97, rtf):
            with self.subTest(path):
                self.assertIsNone(program.isolation_refusal(path, True))
                self.assertEqual(program.isolation_refusal(path, False)[0], "open-failed")
        # A package's links the copy points nowhere.
        self.assertIsNone(program.isolation_refusal(docx(self.path("d.docx")), False))

    def test_renamed_documents_refused(self):
        write(self.path("page.docx"), b'<html><head><link rel="stylesheet" href="http://127.0.0.2/s.css"></head></html>')
        write(self.path("xhtml.fodt"), b'<?xml version="1.0"?><html xmlns="http://www.w3.org/1999/xhtml"/>')
        write(self.path("text.docx"), "纯文本 plain text".encode("utf-8"))
        write(self.path("sheet.doc"), b"\xd0\xcf\x11\xe0\xa1\xb1\x1a\xe1" + "Workbook".encode("utf-16-le") + b"\0" * 999)
        package(self.path("book.docx"), [("[Content_Types].xml", CONTENT_TYPES.replace(b"wordprocessingml.document",
                                                                                        b"spreadsheetml.sheet")),
                                         ("word/document.xml", DOCUMENT_XML)])
        with zipfile.ZipFile(self.path("calc.odt"), "w") as out:
            out.writestr("mimetype", b"application/vnd.oasis.opendocument.spreadsheet")
        whole = read(docx(self.path("whole.docx")))
        write(self.path("cut.docx"), whole[:len(whole) // 2])
        for name in ("page.docx", "xhtml.fodt", "text.docx", "sheet.doc", "book.docx", "calc.odt", "cut.docx"):
            with self.subTest(name):
                refusal = program.format_refusal(self.path(name))
                self.assertIsNotNone(refusal)
                self.assertEqual(refusal[0], "open-failed")
                self.assertIn("not a word-processing document", refusal[1])


class Structure(InFolder):
    """Work bounded before the office begins it."""

    def document(self, body):
        xml = (b'<?xml version="1.0"?><w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/'
               b'main"><w:body>' + body + b'</w:body></w:document>')
        return package(os.path.join(self.dir.name, "d.docx"), [("[Content_Types].xml", CONTENT_TYPES),
                                                               ("word/document.xml", xml)])

    @staticmethod
    def nested(depth):
        return b"<w:tbl><w:tr><w:tc>" * depth + b"<w:p/>" + b"</w:tc></w:tr></w:tbl>" * depth

    def test_limits(self):
        drawing = b"<w:p><w:r><w:drawing/></w:r></w:p>"
        cases = {
            "tables nested as deep as allowed": (self.nested(program.MAX_TABLE_DEPTH), None),
            "one level more": (self.nested(program.MAX_TABLE_DEPTH + 1), "nested more than"),
            "side by side tables are not nested": (self.nested(1) * (program.MAX_TABLE_DEPTH + 5), None),
            "as many drawings as allowed": (drawing * program.MAX_DRAWINGS, None),
            "one drawing more": (drawing * (program.MAX_DRAWINGS + 1), "drawings"),
            "one paragraph more than allowed": (b"<w:p/>" * (program.MAX_PARAGRAPHS + 1), "paragraphs"),
        }
        for case, (body, reason) in cases.items():
            with self.subTest(case):
                refusal = program.structure_refusal(self.document(body))
                if reason is None:
                    self.assertIsNone(refusal)
                else:
                    self.assertEqual(refusal[0], "unsafe-document")
                    self.assertIn(reason, refusal[1])

    def test_odf_limits(self):
        frames = ("<office:document-content %s><office:body><office:text>%s</office:text></office:body>"
                  "</office:document-content>" % (ODF_NS, "<draw:frame/>" * (program.MAX_DRAWINGS + 1))).encode()
        path = odt(os.path.join(self.dir.name, "d.odt"), [("content.xml", frames)])
        self.assertEqual(program.structure_refusal(path)[0], "unsafe-document")

    def test_time_limit_ends_the_program(self):
        import subprocess
        ran = subprocess.run([sys.executable, "-c", "import importlib.util, sys, time\n"
                              "found = importlib.util.spec_from_file_location('p', sys.argv[1])\n"
                              "p = importlib.util.module_from_spec(found)\nfound.loader.exec_module(p)\n"
                              "p._start_job_limit(0.2)\ntime.sleep(30)", sys.argv[1]],
                             capture_output=True, timeout=25)
        self.assertEqual(ran.returncode, 5)
        self.assertIn(b"job time limit of 0 s reached", ran.stderr)

    def test_time_limit_scales_with_the_document_and_stays_in_minutes(self):
        small = program.job_time_limit(self.document(b"<w:p/>"))
        large = program.job_time_limit(self.document(b"<w:p/>" * 400000))
        self.assertGreaterEqual(small, program.JOB_BASE_SECONDS)
        self.assertLess(small, program.JOB_BASE_SECONDS + 1)
        self.assertGreater(large, small)
        huge = package(os.path.join(self.dir.name, "h.docx"), [("word/document.xml", spaces(15 << 20))])
        self.assertEqual(program.job_time_limit(huge), program.JOB_MAX_SECONDS)


def main():
    global program
    found = importlib.util.spec_from_file_location("office_layout", sys.argv[1])
    program = importlib.util.module_from_spec(found)
    found.loader.exec_module(program)
    unittest.main(argv=sys.argv[:1], verbosity=2)


if __name__ == "__main__":
    main()
