#!/usr/bin/python3
"""Writes the layout tests' documents into a folder (python-docx):

    office_docs.py <folder> [bench | hostile [heavy] | linked <host:port> [<.odt>] | vectors <host:port> <.odt>]

Known-answer documents come with <name>.expected.json, the page map LibreOffice
must give (linesPerPage only where every paragraph is one line); the others are
checked against LibreOffice's own PDF export; "bench" writes the benchmark's
documents instead (about 10, 100 and 500 pages, and 100 000 one-line paragraphs),
"hostile" documents built to harm whoever opens them (with "heavy" also the large
ones), "linked" one whose picture is fetched from the address (and an .odt made
from the given one with the same link), "vectors" one document per way a document
was seen to reach the address (.odt ones made from the given one). Every word is unique, so that a word found
on a page was put there by its own paragraph."""

import io
import json
import os
import struct
import sys
import zipfile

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
        "linesPerPage": [2, 2, 3, 1], "pageKinds": ["text"] * 4, "unpaired": []})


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
        "linesPerPage": [1, 2], "pageKinds": ["text", "text"],
        "unpaired": [1, 3]})  # the holders are not rendered, and marked


def odd_page(folder):
    d = docx.Document()
    d.add_paragraph("Seite eins")
    d.add_section(WD_SECTION.ODD_PAGE)  # starts on page 3: LibreOffice inserts page 2
    d.add_paragraph("Seite drei 第三页")
    save(d, folder, "oddpage.docx", {
        "totalPages": 3,
        "paragraphs": [[1, 1], [1, 1], [3, 3]],
        "sections": [[1, 1], [3, 3]],
        # The inserted page is a page of the map, without lines, and marked.
        "linesPerPage": [1, 0, 1], "pageKinds": ["text", "blank", "text"], "unpaired": [1]})


def endnote(folder):
    """An endnote, which LibreOffice prints on a page of its own after the body: a
    page of the map, marked as the endnotes'."""
    plain = os.path.join(folder, "endnote.plain.docx")
    d = docx.Document()
    d.add_paragraph("Erster Absatz mit Endnote")
    d.add_paragraph("Zweiter Absatz 第二段")
    d.save(plain)
    w = 'xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"'
    with zipfile.ZipFile(plain) as source:
        parts = {info.filename: source.read(info.filename) for info in source.infolist()}
    document = parts["word/document.xml"].decode("utf-8")
    document = document.replace("Erster Absatz mit Endnote</w:t></w:r>",
                                'Erster Absatz mit Endnote</w:t></w:r><w:r><w:endnoteReference w:id="1"/></w:r>', 1)
    parts["word/document.xml"] = document.encode("utf-8")
    parts["word/endnotes.xml"] = (
        '<?xml version="1.0" encoding="UTF-8" standalone="yes"?><w:endnotes %s>'
        '<w:endnote w:type="separator" w:id="-1"><w:p><w:r><w:separator/></w:r></w:p></w:endnote>'
        '<w:endnote w:type="continuationSeparator" w:id="0"><w:p><w:r><w:continuationSeparator/></w:r></w:p>'
        '</w:endnote><w:endnote w:id="1"><w:p><w:r><w:endnoteRef/></w:r>'
        '<w:r><w:t xml:space="preserve"> Die Endnote selbst, nur hier.</w:t></w:r></w:p></w:endnote></w:endnotes>'
        % w).encode("utf-8")
    rels = parts["word/_rels/document.xml.rels"].decode("utf-8")
    parts["word/_rels/document.xml.rels"] = rels.replace(
        "</Relationships>", '<Relationship Id="rIdEndnotes" Type="http://schemas.openxmlformats.org/officeDocument/'
        '2006/relationships/endnotes" Target="endnotes.xml"/></Relationships>').encode("utf-8")
    types = parts["[Content_Types].xml"].decode("utf-8")
    parts["[Content_Types].xml"] = types.replace(
        "</Types>", '<Override PartName="/word/endnotes.xml" ContentType="application/'
        'vnd.openxmlformats-officedocument.wordprocessingml.endnotes+xml"/></Types>').encode("utf-8")
    with zipfile.ZipFile(os.path.join(folder, "endnote.docx"), "w", zipfile.ZIP_DEFLATED) as target:
        for part, data in parts.items():
            target.writestr(part, data)
    os.remove(plain)
    with open(os.path.join(folder, "endnote.docx.expected.json"), "w") as f:
        json.dump({"totalPages": 2, "paragraphs": [[1, 1], [1, 1]], "sections": [[1, 1]], "linesPerPage": [2, 0],
                   "pageKinds": ["text", "endnotes"], "unpaired": []}, f)


def empty(folder):
    save(docx.Document(), folder, "empty.docx", {
        "totalPages": 1, "paragraphs": [], "sections": [[1, 1]], "linesPerPage": [1], "pageKinds": ["text"], "unpaired": []})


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


def fields(folder):
    """Cross-references whose stored results are long and stale: the printout
    updates them to the one word they refer to, and the pages move."""
    from docx.oxml import parse_xml
    ns = 'xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"'
    d = docx.Document()
    target = d.add_paragraph()
    target._p.append(parse_xml('<w:bookmarkStart %s w:id="1" w:name="target"/>' % ns))
    target.add_run("Zielwort")
    target._p.append(parse_xml('<w:bookmarkEnd %s w:id="1"/>' % ns))
    stale = " ".join(["Fehler! Verweisquelle konnte nicht gefunden werden."] * 8)
    for i in range(40):
        d.add_paragraph(words(30, chinese=i % 2 == 0))
        p = d.add_paragraph(words(3) + " ")
        for xml in ('<w:r %s><w:fldChar w:fldCharType="begin"/></w:r>',
                    '<w:r %s><w:instrText xml:space="preserve"> REF target \\h </w:instrText></w:r>',
                    '<w:r %s><w:fldChar w:fldCharType="separate"/></w:r>',
                    '<w:r %s><w:t>' + stale + '</w:t></w:r>',
                    '<w:r %s><w:fldChar w:fldCharType="end"/></w:r>'):
            p._p.append(parse_xml(xml % ns))
    save(d, folder, "fields.docx")


def framed(folder):
    """A cover page of framed paragraphs (w:framePr), as a standard's cover has:
    LibreOffice puts them into frames of their own, outside the body's text."""
    from docx.oxml import parse_xml
    ns = 'xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"'
    d = docx.Document()
    for i in range(20):
        p = d.add_paragraph(("封面第%d行 " % (i + 1)) + words(4, chinese=True))
        p._p.get_or_add_pPr().append(parse_xml(
            '<w:framePr %s w:w="8000" w:hSpace="180" w:wrap="around" w:vAnchor="page" w:hAnchor="page" '
            'w:x="1800" w:y="%d"/>' % (ns, 1500 + 600 * i)))
    d.add_paragraph(words(5)).add_run().add_break(WD_BREAK.PAGE)
    for i in range(60):
        d.add_paragraph(words(30, chinese=i % 2 == 0))
    save(d, folder, "framed.docx")


def tracked(folder):
    """Tracked changes: a deleted paragraph (its text and its mark), an inserted one,
    and a deleted table row, between paragraphs long enough to fill pages. Word
    and LibreOffice show the deleted ones, struck through."""
    from docx.oxml import parse_xml
    ns = 'xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"'
    change = 'w:author="Reviewer" w:date="2020-01-01T00:00:00Z"'
    d = docx.Document()
    for block in range(3):
        for i in range(12):
            d.add_paragraph(words(30, chinese=i % 3 == 0))
        gone = d.add_paragraph()
        gone._p.get_or_add_pPr().append(parse_xml(
            '<w:rPr %s><w:del w:id="%d" %s/></w:rPr>' % (ns, 10 + block, change)))
        gone._p.append(parse_xml('<w:del %s w:id="%d" %s><w:r><w:delText xml:space="preserve">%s</w:delText>'
                                 '</w:r></w:del>' % (ns, 20 + block, change, "删除的段落 " + words(25))))
        added = d.add_paragraph()
        added._p.append(parse_xml('<w:ins %s w:id="%d" %s><w:r><w:t xml:space="preserve">%s</w:t></w:r></w:ins>'
                                  % (ns, 30 + block, change, "插入的段落 " + words(20))))
        table = d.add_table(rows=4, cols=2)
        table.style = "Table Grid"
        for r, row in enumerate(table.rows):
            for c, cell in enumerate(row.cells):
                cell.text = words(6, chinese=c == 1)
        row = table.rows[2]._tr
        row.get_or_add_trPr().append(parse_xml('<w:del %s w:id="%d" %s/>' % (ns, 40 + block, change)))
        for run in row.iter("{http://schemas.openxmlformats.org/wordprocessingml/2006/main}r"):
            for t in run.findall("{http://schemas.openxmlformats.org/wordprocessingml/2006/main}t"):
                t.tag = "{http://schemas.openxmlformats.org/wordprocessingml/2006/main}delText"
            wrapper = parse_xml('<w:del %s w:id="%d" %s/>' % (ns, 50 + block * 10 + len(run.getparent()), change))
            run.addprevious(wrapper)
            wrapper.append(run)
    for i in range(10):
        d.add_paragraph(words(30))
    save(d, folder, "tracked.docx")


def _chinese_paragraph(folder, name, latin, east_asian):
    d = docx.Document()
    run = d.add_paragraph().add_run("%s的正文段落,用于检查排版引擎所用的字体。 Latin text in %s." % (east_asian, latin))
    run.font.name = latin
    run._element.get_or_add_rPr().get_or_add_rFonts().set(
        "{http://schemas.openxmlformats.org/wordprocessingml/2006/main}eastAsia", east_asian)
    save(d, folder, name)


def song(folder):
    """A Chinese paragraph set in 宋体 (SimSun), with Latin text in the same font; and
    one in 方正小标宋简体, a Song face of official documents that only the office's
    fontconfig file maps (its replacement table does not name it)."""
    _chinese_paragraph(folder, "song.docx", "SimSun", "宋体")
    _chinese_paragraph(folder, "founder-song.docx", "方正小标宋简体", "方正小标宋简体")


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


def short_paragraphs(folder, name, count):
    """count one-line paragraphs, half of them Chinese, written straight into the
    package (python-docx takes minutes for 100 000)."""
    template = os.path.join(folder, name + ".template.docx")
    d = docx.Document()
    d.styles["Normal"].paragraph_format.space_after = Pt(0)
    d.add_paragraph("MARK")
    d.save(template)
    with zipfile.ZipFile(template) as source:
        parts = {info.filename: source.read(info.filename) for info in source.infolist()}
    body = "".join("<w:p><w:r><w:t>%s</w:t></w:r></w:p>"
                   % ("第%d段 短段落" % i if i % 2 else "Paragraph %d of many" % i) for i in range(count))
    xml = parts["word/document.xml"].decode("utf-8")
    start = xml.index("<w:p>")
    end = xml.index("</w:p>", xml.index("MARK")) + len("</w:p>")
    parts["word/document.xml"] = (xml[:start] + body + xml[end:]).encode("utf-8")
    with zipfile.ZipFile(os.path.join(folder, name), "w", zipfile.ZIP_DEFLATED) as target:
        for part, data in parts.items():
            target.writestr(part, data)
    os.remove(template)


# ---------------------------------------------------------------------------
# Hostile documents.

def small_docx(paragraphs=("Hostile alpha",)):
    d = docx.Document()
    for text in paragraphs:
        d.add_paragraph(text)
    buf = io.BytesIO()
    d.save(buf)
    return buf.getvalue()


def rewrite(source, target, replace=None, add=(), compress=zipfile.ZIP_DEFLATED):
    """A copy of the package source with some parts replaced (name -> bytes or a
    function of the old bytes) and parts added."""
    replace = replace or {}
    with zipfile.ZipFile(io.BytesIO(source)) as zin, zipfile.ZipFile(target, "w", compress) as zout:
        for item in zin.infolist():
            data = zin.read(item.filename)
            if item.filename in replace:
                change = replace[item.filename]
                data = change(data) if callable(change) else change
            # Compressed as it was: ODF's mimetype stays stored.
            zout.writestr(item, data)
        for name, data in add:
            zout.writestr(name, data)


def inflating_xml(size):
    """A document.xml of about size bytes, most of it one run of spaces inside the
    body (well-formed: LibreOffice would read it to the end)."""
    head = (b'<?xml version="1.0" encoding="UTF-8" standalone="yes"?>'
            b'<w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:body>'
            b'<w:p><w:r><w:t>Bomb</w:t></w:r></w:p>')
    tail = b'</w:body></w:document>'
    return head, size - len(head) - len(tail), tail


def write_bomb(target, size, lie=False):
    """A .docx whose document.xml inflates to size bytes from a thousandth of it;
    lie: the package declares the part as small as it is compressed."""
    base = small_docx()
    head, spaces, tail = inflating_xml(size)
    with zipfile.ZipFile(io.BytesIO(base)) as zin, zipfile.ZipFile(target, "w", zipfile.ZIP_DEFLATED) as zout:
        for item in zin.infolist():
            if item.filename != "word/document.xml":
                zout.writestr(item.filename, zin.read(item.filename))
                continue
            info = zipfile.ZipInfo("word/document.xml", date_time=(2020, 1, 1, 0, 0, 0))
            info.compress_type = zipfile.ZIP_DEFLATED
            with zout.open(info, "w", force_zip64=size > 0x7fffffff) as out:
                out.write(head)
                block = b" " * (1 << 20)
                left = spaces
                while left > 0:
                    out.write(block[:min(left, len(block))])
                    left -= len(block)
                out.write(tail)
    if lie:
        declare_small(target, "word/document.xml")


def declare_small(path, name):
    """Writes the part's compressed size as its inflated size into both headers."""
    with zipfile.ZipFile(path) as archive:
        info = archive.getinfo(name)
    data = bytearray(open(path, "rb").read())
    small = info.compress_size
    # Local header: sizes at 18 (compressed) and 22 (inflated); a data descriptor
    # may follow the data, central directory entry: 20 and 24.
    at = info.header_offset
    assert data[at:at + 4] == b"PK\x03\x04"
    struct.pack_into("<I", data, at + 22, small)
    central = data.find(b"PK\x01\x02")
    while central >= 0:
        name_length = struct.unpack_from("<H", data, central + 28)[0]
        if data[central + 46:central + 46 + name_length] == name.encode():
            struct.pack_into("<I", data, central + 24, small)
            break
        central = data.find(b"PK\x01\x02", central + 4)
    with open(path, "wb") as f:
        f.write(data)


def compound_file(path, streams):
    """A compound (OLE) file holding the given streams (name -> bytes, each at
    least 4096 bytes so that none sits in the mini stream): what an encrypted
    OOXML package is."""
    sector = 512
    names = list(streams)
    chunks = []
    for name in names:
        data = streams[name]
        data += b"\0" * (-len(data) % sector)
        chunks.append(data)
    data_sectors = sum(len(c) // sector for c in chunks)
    directory_sectors = (len(names) + 1 + 3) // 4
    total = data_sectors + directory_sectors + 1  # and the FAT itself
    assert total <= sector // 4
    fat = []
    starts = []
    at = 0
    for chunk in chunks:
        count = len(chunk) // sector
        starts.append(at)
        fat += [at + k + 1 for k in range(count - 1)] + [0xFFFFFFFE]
        at += count
    directory_start = at
    fat += [directory_start + k + 1 for k in range(directory_sectors - 1)] + [0xFFFFFFFE]
    fat_sector = directory_start + directory_sectors
    fat += [0xFFFFFFFD]
    fat += [0xFFFFFFFF] * (sector // 4 - len(fat))

    def entry(name, kind, start, size, child=0xFFFFFFFF, right=0xFFFFFFFF):
        encoded = (name + "\0").encode("utf-16-le")
        e = encoded.ljust(64, b"\0") + struct.pack("<HBB", len(encoded), kind, 1)
        e += struct.pack("<III", 0xFFFFFFFF, right, child) + b"\0" * 16 + b"\0" * 4 + b"\0" * 16
        e += struct.pack("<IQ", start, size)
        return e

    entries = [entry("Root Entry", 5, 0xFFFFFFFE, 0, child=1)]
    for k, name in enumerate(names):
        right = k + 2 if k + 1 < len(names) else 0xFFFFFFFF
        entries.append(entry(name, 2, starts[k], len(streams[name]), right=right))
    directory = b"".join(entries)
    directory += b"\0" * (directory_sectors * sector - len(directory))
    header = b"\xd0\xcf\x11\xe0\xa1\xb1\x1a\xe1" + b"\0" * 16 + struct.pack("<HHHHH", 0x3E, 3, 0xFFFE, 9, 6)
    header += b"\0" * 6 + struct.pack("<IIIIIIII", 0, 1, directory_start, 0, 4096, 0xFFFFFFFE, 0, 0xFFFFFFFE)
    header += struct.pack("<I", 0)
    header += struct.pack("<I", fat_sector) + struct.pack("<I", 0xFFFFFFFF) * 108
    assert len(header) == sector
    with open(path, "wb") as f:
        f.write(header + b"".join(chunks) + directory + struct.pack("<%dI" % len(fat), *fat))


# A picture linked to an address: whoever fetches it tells the address's owner.
LINKED_PICTURE = (
    '<w:p><w:r><w:drawing><wp:inline xmlns:wp="http://schemas.openxmlformats.org/drawingml/2006/wordprocessingDrawing">'
    '<wp:extent cx="914400" cy="914400"/><wp:docPr id="1" name="Linked"/>'
    '<a:graphic xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main">'
    '<a:graphicData uri="http://schemas.openxmlformats.org/drawingml/2006/picture">'
    '<pic:pic xmlns:pic="http://schemas.openxmlformats.org/drawingml/2006/picture">'
    '<pic:nvPicPr><pic:cNvPr id="1" name="Linked"/><pic:cNvPicPr/></pic:nvPicPr>'
    '<pic:blipFill><a:blip xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships" '
    'r:link="rIdLinked"/><a:stretch><a:fillRect/></a:stretch></pic:blipFill>'
    '<pic:spPr><a:xfrm><a:off x="0" y="0"/><a:ext cx="914400" cy="914400"/></a:xfrm>'
    '<a:prstGeom prst="rect"><a:avLst/></a:prstGeom></pic:spPr></pic:pic></a:graphicData></a:graphic>'
    '</wp:inline></w:drawing></w:r></w:p>')


def linked_picture(folder, address):
    base = small_docx(["Linked alpha", "Linked bravo"])
    rels_type = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/image"
    rewrite(base, os.path.join(folder, "linked.docx"), replace={
        "word/document.xml": lambda xml: xml.replace(b"<w:sectPr", LINKED_PICTURE.encode() + b"<w:sectPr", 1),
        "word/_rels/document.xml.rels": lambda rels: rels.replace(
            b"</Relationships>",
            ('<Relationship Id="rIdLinked" Type="%s" Target="http://%s/picture.png" '
             'TargetMode="External"/></Relationships>' % (rels_type, address)).encode())})


def linked_picture_odt(folder, address, source):
    """The same picture link in an .odt made from source."""
    frame = ('<draw:frame draw:name="Linked" text:anchor-type="as-char" svg:width="2.54cm" svg:height="2.54cm">'
             '<draw:image xlink:href="http://%s/picture.png" xlink:type="simple" xlink:show="embed" '
             'xlink:actuate="onLoad"/></draw:frame>' % address).encode()
    with open(source, "rb") as f:
        rewrite(f.read(), os.path.join(folder, "linked.odt"), replace={
            "content.xml": lambda xml: xml.replace(b"Alpha", frame + b"Alpha", 1)})


COMMENTED_FILLERS = 300


def hostile(folder, heavy):
    base = small_docx(["Hostile alpha", "Hostile bravo"])
    # A part that inflates a thousandfold; the same declaring itself small; a
    # package of tens of thousands of parts.
    write_bomb(os.path.join(folder, "bomb.docx"), 256 << 20)
    write_bomb(os.path.join(folder, "bomb-lying.docx"), 256 << 20, lie=True)
    rewrite(base, os.path.join(folder, "many-parts.docx"),
            add=[("customXml/extra%d.xml" % k, b"<a/>") for k in range(20000)])
    # Entities that expand to a billion words.
    laughs = ['<!ENTITY lol0 "lol">'] + ['<!ENTITY lol%d "%s">' % (k, ("&lol%d;" % (k - 1)) * 10) for k in range(1, 10)]
    rewrite(base, os.path.join(folder, "entities.docx"), replace={
        "word/document.xml": lambda xml: xml.replace(
            b"?>", b"?><!DOCTYPE w:document [" + "".join(laughs).encode() + b"]>", 1).replace(
            b"Hostile alpha", b"&lol9;")})
    # An encrypted OOXML package, and an empty file.
    compound_file(os.path.join(folder, "encrypted.docx"), {
        "EncryptionInfo": b"\x04\x00\x04\x00\x40\x00\x00\x00" + b"<encryption/>".ljust(4088, b" "),
        "EncryptedPackage": struct.pack("<Q", 8192) + os.urandom(8192)})
    open(os.path.join(folder, "zero.docx"), "wb").close()
    # A comment: the kept headless office crashes on a document with one, the sooner
    # the longer it has it open (a small one may be done before).
    commented = small_docx(["Hostile alpha", "Hostile bravo"]
                           + [words(12) for _ in range(COMMENTED_FILLERS)])
    rewrite(commented, os.path.join(folder, "comment.docx"), replace={
        "word/document.xml": lambda xml: xml.replace(
            b"<w:r><w:t>Hostile bravo</w:t></w:r>",
            b'<w:commentRangeStart w:id="0"/><w:r><w:t>Hostile bravo</w:t></w:r><w:commentRangeEnd w:id="0"/>'
            b'<w:r><w:commentReference w:id="0"/></w:r>', 1),
        "word/_rels/document.xml.rels": lambda rels: rels.replace(
            b"</Relationships>",
            b'<Relationship Id="rIdComments" Type="http://schemas.openxmlformats.org/officeDocument/2006/'
            b'relationships/comments" Target="comments.xml"/></Relationships>'),
        "[Content_Types].xml": lambda types: types.replace(
            b"</Types>",
            b'<Override PartName="/word/comments.xml" ContentType="application/vnd.openxmlformats-'
            b'officedocument.wordprocessingml.comments+xml"/></Types>')},
        add=[("word/comments.xml",
              b'<?xml version="1.0" encoding="UTF-8" standalone="yes"?>'
              b'<w:comments xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main">'
              b'<w:comment w:id="0" w:author="Reviewer" w:date="2020-01-01T00:00:00Z" w:initials="R">'
              b'<w:p><w:r><w:t>A remark</w:t></w:r></w:p></w:comment></w:comments>')])
    # Tables nested 50 deep.
    d = docx.Document()
    cell = d.add_table(rows=1, cols=1).cell(0, 0)
    for depth in range(49):
        cell.text = "depth%d" % depth
        cell = cell.add_table(rows=1, cols=1).cell(0, 0)
    cell.text = "depth49"
    d.add_paragraph("after the tables")
    save(d, folder, "nested50.docx")
    if not heavy:
        return
    # 2 MB inflating to 2 GiB; 100 000 short paragraphs; a package of 150 MB
    # (pictures that do not compress).
    # (Just under 2 GiB: without ZIP64, which LibreOffice 7.4 refuses at once.)
    write_bomb(os.path.join(folder, "bomb2g.docx"), (2 << 30) - (1 << 20))
    d = docx.Document()
    for k in range(100000):
        d.add_paragraph("p%d" % k)
    save(d, folder, "paragraphs100k.docx")
    rewrite(base, os.path.join(folder, "large150.docx"),
            add=[("word/media/blob%d.bin" % k, os.urandom(10 << 20)) for k in range(15)],
            compress=zipfile.ZIP_STORED)


# ---------------------------------------------------------------------------
# One document per way a document was seen to reach the network or hold the
# office; every address is <address>/<name of the document>/..., so that a request
# tells whose it is.

def vector_rtf(address):
    """An RTF whose INCLUDEPICTURE field (\d: linked, not stored) names an address
    (Word 97 .doc is made from it by LibreOffice)."""
    return ('{\\rtf1\\ansi{\\fonttbl{\\f0 Arial;}}\\f0 Vector alpha\\par '
            '{\\field{\\*\\fldinst INCLUDEPICTURE "http://%s/include/p.png" \\\\d}{\\fldrslt }}\\par '
            'Vector bravo\\par}' % address).encode()


def linked_docx(name, address, rels_type=None):
    base = small_docx(["Vector alpha", "Vector bravo"])
    rels_type = rels_type or "http://schemas.openxmlformats.org/officeDocument/2006/relationships/image"
    out = io.BytesIO()
    rewrite(base, out, replace={
        "word/document.xml": lambda xml: xml.replace(b"<w:sectPr", LINKED_PICTURE.encode() + b"<w:sectPr", 1),
        "word/_rels/document.xml.rels": lambda rels: rels.replace(
            b"</Relationships>",
            ('<Relationship Id="rIdLinked" Type="%s" Target="http://%s/%s/picture.png" '
             'TargetMode="External"/></Relationships>' % (rels_type, address, name)).encode())})
    return out.getvalue()


EMBEDDED_OBJECT = (
    '<w:p><w:r><w:object xmlns:v="urn:schemas-microsoft-com:vml" xmlns:o="urn:schemas-microsoft-com:office:office" '
    'xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships" w:dxaOrig="2000" w:dyaOrig="2000">'
    '<v:shape id="_x0000_i1025" style="width:100pt;height:100pt" o:ole=""/>'
    '<o:OLEObject Type="Embed" ProgID="Word.Document.12" ShapeID="_x0000_i1025" DrawAspect="Content" '
    'ObjectID="_1" r:id="rIdObject"><o:FieldCodes>\\s</o:FieldCodes></o:OLEObject></w:object></w:r></w:p>')


def odf_spellings(address, source):
    """Picture links in an .odt spelt as XML allows and a regular expression does
    not expect, in the body and in the page header."""
    drawing = "urn:oasis:names:tc:opendocument:xmlns:drawing:1.0"
    frames = (
        '<draw:frame draw:name="A" text:anchor-type="as-char" svg:width="1cm" svg:height="1cm">'
        '<draw:image xlink:href="&#104;ttp://%(a)s/odf/reference.png" xlink:type="simple" xlink:actuate="onLoad"/>'
        '</draw:frame>'
        "<draw:frame draw:name='B' text:anchor-type='as-char' svg:width='1cm' svg:height='1cm'>"
        "<draw:image xlink:href='http://%(a)s/odf/quotes.png' xlink:type='simple' xlink:actuate='onLoad'/>"
        '</draw:frame>'
        '<d:frame xmlns:d="%(d)s" xmlns:xl="http://www.w3.org/1999/xlink" d:name="C" text:anchor-type="as-char" '
        'svg:width="1cm" svg:height="1cm"><d:image xl:href="http://%(a)s/odf/prefix.png" xl:type="simple" '
        'xl:actuate="onLoad"/></d:frame>'
        '<draw:frame draw:name="D" text:anchor-type="as-char" svg:width="1cm" svg:height="1cm">'
        '<draw:image xlink:href\n="http://%(a)s/odf/newline.png" xlink:type="simple" xlink:actuate="onLoad"/>'
        '</draw:frame>'
        # A name to look up: the office asks the name service first.
        '<draw:frame draw:name="E" text:anchor-type="as-char" svg:width="1cm" svg:height="1cm">'
        '<draw:image xlink:href="http://canary.orvex.example/odf/name.png" xlink:type="simple" '
        'xlink:actuate="onLoad"/></draw:frame>') % {"a": address, "d": drawing}
    import re

    def header(xml):
        # The first master page gets a header holding the same pictures.
        return re.sub(rb"(<style:master-page\b[^>]*?)(/>|>)",
                      lambda m: m.group(1) + b"><style:header><text:p>" + frames.encode()
                      + b"</text:p></style:header>" + (b"</style:master-page>" if m.group(2) == b"/>" else b""),
                      xml, count=1)

    with open(source, "rb") as f:
        data = f.read()
    out = io.BytesIO()
    rewrite(data, out, replace={"content.xml": lambda xml: xml.replace(b"Alpha", frames.encode() + b"Alpha", 1),
                                "styles.xml": header})
    return out.getvalue()


def bad_crc(data, name):
    """The package with the stored checksum of one part made wrong."""
    with zipfile.ZipFile(io.BytesIO(data)) as archive:
        info = archive.getinfo(name)
    data = bytearray(data)
    struct.pack_into("<I", data, info.header_offset + 14, info.CRC ^ 1)
    central = data.find(b"PK\x01\x02")
    while central >= 0:
        length = struct.unpack_from("<H", data, central + 28)[0]
        if data[central + 46:central + 46 + length] == name.encode():
            struct.pack_into("<I", data, central + 16, info.CRC ^ 1)
        central = data.find(b"PK\x01\x02", central + 4)
    return bytes(data)


SMALL_DRAWING = (
    b'<w:r><w:drawing><wp:inline><wp:extent cx="9144" cy="9144"/><wp:docPr id="1" name="p"/><a:graphic>'
    b'<a:graphicData uri="http://schemas.openxmlformats.org/drawingml/2006/picture"><pic:pic><pic:blipFill>'
    b'<a:blip r:embed="rIdPicture"/></pic:blipFill></pic:pic></a:graphicData></a:graphic></wp:inline></w:drawing></w:r>')


def raw_body(body):
    """A small .docx whose body is the given XML."""
    out = io.BytesIO()
    names = (b' xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main"'
             b' xmlns:pic="http://schemas.openxmlformats.org/drawingml/2006/picture"')
    rewrite(small_docx(), out, replace={"word/document.xml": lambda xml: xml[:xml.index(b"<w:body>") - 1] + names
                                        + b"><w:body>" + body + xml[xml.index(b"<w:sectPr"):]})
    return out.getvalue()


def vectors(folder, address, odt_source):
    def put(name, data):
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)

    put("include.rtf", vector_rtf(address))
    put("html.docx", ('<!DOCTYPE html><html><head><link rel="stylesheet" href="http://%s/html/style.css">'
                      '</head><body><img src="http://%s/html/picture.png"><p>Vector alpha</p></body></html>'
                      % (address, address)).encode())
    # A .docx embedded as an object in a .docx, the inner one linking a picture.
    inner = linked_docx("embedded", address)
    outer = io.BytesIO()
    rewrite(small_docx(["Vector alpha", "Vector bravo"]), outer, replace={
        "word/document.xml": lambda xml: xml.replace(b"<w:sectPr", EMBEDDED_OBJECT.encode() + b"<w:sectPr", 1),
        "word/_rels/document.xml.rels": lambda rels: rels.replace(
            b"</Relationships>",
            b'<Relationship Id="rIdObject" Type="http://schemas.openxmlformats.org/officeDocument/2006/'
            b'relationships/package" Target="embeddings/Microsoft_Word_Document.docx"/></Relationships>'),
        "[Content_Types].xml": lambda types: types.replace(
            b"</Types>", b'<Default Extension="docx" ContentType="application/vnd.openxmlformats-officedocument.'
                         b'wordprocessingml.document"/></Types>')},
        add=[("word/embeddings/Microsoft_Word_Document.docx", inner)])
    put("embedded.docx", outer.getvalue())
    put("spellings.odt", odf_spellings(address, odt_source))
    # The picture's relationship says it is a hyperlink; the office resolves it by id.
    put("hyperlink-type.docx", linked_docx(
        "hyperlink-type", address, "http://schemas.openxmlformats.org/officeDocument/2006/relationships/hyperlink"))
    # A bad checksum on a part nothing uses: the copy cannot be made.
    with_unused = io.BytesIO()
    rewrite(linked_docx("crc", address), with_unused, add=[("customXml/unused.xml", b"<a>" + b"u" * 4000 + b"</a>")])
    put("crc.docx", bad_crc(with_unused.getvalue(), "customXml/unused.xml"))
    # 10 000 nested tables (4 KB); 50 000 drawings of one picture.
    depth = 10000
    put("nested10000.docx", raw_body(b"<w:tbl><w:tr><w:tc>" * depth + b"<w:p/>" + b"</w:tc></w:tr></w:tbl>" * depth))
    # (As many as stay under the size rules' floor: 16 MiB of XML.)
    put("drawings50k.docx", raw_body(b"<w:p>" + SMALL_DRAWING * 50000 + b"</w:p>"))
    # For the office without a network: the linked picture as it is, never neutralised.
    put("unneutralised.docx", linked_docx("unneutralised", address))


def main():
    folder = sys.argv[1]
    os.makedirs(folder, exist_ok=True)
    if sys.argv[2:] == ["bench"]:
        # About 10, 100 and 500 pages.
        for pages in (10, 100, 500):
            save(chapters(pages // 10), folder, "pages%d.docx" % pages)
        short_paragraphs(folder, "short100000.docx", 100000)
        return
    if sys.argv[2:3] == ["hostile"]:
        hostile(folder, sys.argv[3:4] == ["heavy"])
        return
    if sys.argv[2:3] == ["vectors"]:
        vectors(folder, sys.argv[3], sys.argv[4])
        return
    if sys.argv[2:3] == ["linked"]:
        linked_picture(folder, sys.argv[3])
        if len(sys.argv) > 4:
            linked_picture_odt(folder, sys.argv[3], sys.argv[4])
        return
    for make in (breaks, sections, odd_page, endnote, empty, mixed, hundred, fields, framed, tracked, song):
        make(folder)


if __name__ == "__main__":
    main()
