#!/usr/bin/python3
"""LibreOffice at the layout tests' service, independent of the product's engine.

    office_tool.py convert <soffice.bin> <profile folder> (<task> <input> <output>)...
        tasks: pdf (LibreOffice's own PDF export, blank pages kept), doc (Word 97), odt,
        doc-own and odt-own (the same by a soffice of the task's own, --convert-to),
        macro (an .odt with a macro run on opening that writes <output>.ran),
        run-macro (calls the macro of such an .odt; <output> is not written),
        encrypt (Word 97 with a password: LibreOffice 7.4 writes no encrypted .docx). One soffice process for all tasks.
        Prints JSON {"seconds": {<output file name>: load and store of that task}}.
    office_tool.py time-pdf <pipe name> <input> <output>
        In a running soffice that accepts on the pipe: loads the document and
        exports it as PDF; prints JSON {"load": seconds, "export": seconds}.
    office_tool.py word <docx> <pdf> <pagemap.json>
        Prints JSON {"application", "wordPages", "mapPages", "pdfPages",
        "markersAgree", "chinese", "placed", "mapOnWordPage", "pdfOnWordPage"}:
        Word's own page count (docProps/app.xml) and, where its
        lastRenderedPageBreak markers agree with it, how many paragraphs placed
        both by the markers and by the PDF the map and the PDF put on Word's page.
    office_tool.py check <docx> <pdf> <pagemap.json>
        Prints JSON {"pdfPages", "endnotePages", "paragraphs", "checked", "agreeing",
        "repeated", "absent", "short", "problems": [...]}. A paragraph whose text is
        found on one page of the PDF (text per page by pdftotext) must be mapped to
        that page alone; one whose start is found on one page and its end on a later
        one, to those pages; the map has the PDF's pages, marked (pageKinds) as
        they are printed. What this cannot see is counted, not guessed: texts
        found on several pages ("repeated": header rows repeated on every page of a
        table, running titles), texts the printout changed ("absent": field
        results, hyphenation) and texts too short to place ("short"). The map has
        the PDF's pages less the endnote pages at its end, and a page without lines
        in the map is blank in the PDF."""

import json
import os
import re
import subprocess
import sys
import time
import unicodedata
import zipfile

from lxml import etree

W = "http://schemas.openxmlformats.org/wordprocessingml/2006/main"
MACRO = "vnd.sun.star.script:Standard.Opened.Main?language=Basic&location=document"


def convert(office, profile, tasks):
    import uno
    # The kept office's fontconfig file, where the caller wrote one beside the
    # profile: the printout is drawn with the faces the engine lays out with.
    fonts = os.path.abspath(profile) + ".fonts.conf"
    if os.path.isfile(fonts):
        os.environ["FONTCONFIG_FILE"] = fonts
    from com.sun.star.beans import PropertyValue

    def props(**values):
        out = []
        for k, v in values.items():
            p = PropertyValue()
            p.Name, p.Value = k, v
            out.append(p)
        return tuple(out)

    pipe = "orvex_test_tool_%d" % os.getpid()
    url = uno.systemPathToFileUrl(os.path.abspath(profile))
    args = [office, "--headless", "--invisible", "--nologo", "--norestore", "--nodefault", "--nolockcheck",
            "--accept=pipe,name=%s;urp;" % pipe, "-env:UserInstallation=" + url]
    if subprocess.call(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60) not in (0, 81):
        pass  # a new profile is set up by a first run that ends at once
    office_process = [None]

    def desktop_of_new_office():
        office_process[0] = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        local = uno.getComponentContext()
        resolver = local.ServiceManager.createInstanceWithContext("com.sun.star.bridge.UnoUrlResolver", local)
        deadline = time.monotonic() + 60
        while True:
            try:
                ctx = resolver.resolve("uno:pipe,name=%s;urp;StarOffice.ComponentContext" % pipe)
                break
            except Exception:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.05)
        return ctx.ServiceManager.createInstanceWithContext("com.sun.star.frame.Desktop", ctx)

    def end_office():
        process = office_process[0]
        if process is not None and process.poll() is None:
            process.kill()
        if process is not None:
            process.wait()

    try:
        desktop = desktop_of_new_office()
        seconds = {}
        queue = [(task, source, target, False) for task, source, target in tasks]
        while queue:
            task, source, target, again = queue.pop(0)
            began = time.monotonic()
            if task in OWN_PROCESS_FILTERS:
                convert_in_own_process(office, profile, source, target, OWN_PROCESS_FILTERS[task])
                seconds[os.path.basename(target)] = time.monotonic() - began
                continue
            try:
                doc = desktop.loadComponentFromURL(uno.systemPathToFileUrl(os.path.abspath(source)), "_blank", 0,
                                                   props(Hidden=True, ReadOnly=True))
                target_url = uno.systemPathToFileUrl(os.path.abspath(target))
                if task == "pdf":
                    filter_data = uno.Any("[]com.sun.star.beans.PropertyValue", props(IsSkipEmptyPages=False))
                    uno.invoke(doc, "storeToURL", (target_url, props(FilterName="writer_pdf_Export",
                                                                     FilterData=filter_data)))
                elif task == "doc":
                    doc.storeToURL(target_url, props(FilterName="MS Word 97", Overwrite=True))
                elif task == "odt":
                    doc.storeToURL(target_url, props(FilterName="writer8", Overwrite=True))
                elif task == "macro":
                    # A Basic macro run when the document is opened, writing <output>.ran.
                    marker = os.path.abspath(target) + ".ran"
                    libraries = doc.BasicLibraries
                    if not libraries.hasByName("Standard"):
                        libraries.createLibrary("Standard")
                    code = ('Sub Main\n  Open "%s" For Output As #1\n  Print #1, "ran"\n  Close #1\nEnd Sub\n'
                            % marker)
                    library = libraries.getByName("Standard")
                    if library.hasByName("Opened"):
                        library.removeByName("Opened")
                    library.insertByName("Opened", code)
                    binding = uno.Any("[]com.sun.star.beans.PropertyValue", props(EventType="Script", Script=MACRO))
                    for event in ("OnLoad", "OnLoadFinished", "OnViewCreated", "OnLayoutFinished", "OnPageCountChange"):
                        uno.invoke(doc.Events, "replaceByName", (event, binding))
                    doc.storeToURL(target_url, props(FilterName="writer8", Overwrite=True))
                elif task == "run-macro":
                    # The macro of a "macro" document called by name: it works when it runs.
                    doc.getScriptProvider().getScript(MACRO).invoke((), (), ())
                elif task == "encrypt":
                    doc.storeToURL(target_url, props(FilterName="MS Word 97", Password="geheim", Overwrite=True))
                seconds[os.path.basename(target)] = time.monotonic() - began
                doc.close(True)
            except Exception as e:
                if task != "pdf" or not type(e).__name__.endswith("DisposedException"):
                    raise
                end_office()
                if not again:
                    # The kept soffice ended under the document: once more in a new
                    # one, since what ended it may have come from outside (a kill,
                    # the machine short of memory). A soffice of its own lays some
                    # documents out a line or a page otherwise.
                    desktop = desktop_of_new_office()
                    queue.insert(0, (task, source, target, True))
                    continue
                # A document that crashes a kept soffice: printed the way a user
                # would, by a soffice of its own, and the kept one started again.
                began = time.monotonic()
                pdf_of_own_process(office, profile, source, target)
                seconds[os.path.basename(target)] = time.monotonic() - began
                desktop = desktop_of_new_office()
        print(json.dumps({"seconds": seconds}))
        try:
            desktop.terminate()
        except Exception:
            pass
        office_process[0].wait(timeout=30)
    finally:
        end_office()


def pdf_of_own_process(office, profile, source, target):
    convert_in_own_process(office, profile, source, target,
                           'pdf:writer_pdf_Export:{"IsSkipEmptyPages":{"type":"boolean","value":"false"}}')


# Tasks done by a soffice of their own (--convert-to), which loads a document with
# comments where a kept one that has a view for it crashes: the target's extension
# and filter.
OWN_PROCESS_FILTERS = {"doc-own": "doc:MS Word 97", "odt-own": "odt:writer8"}


def convert_in_own_process(office, profile, source, target, convert_to):
    import uno
    out_dir = os.path.abspath(target) + ".d"
    os.makedirs(out_dir, exist_ok=True)
    command = [office, "--headless", "--norestore", "--nolockcheck",
               "-env:UserInstallation=" + uno.systemPathToFileUrl(os.path.abspath(profile) + "-own"),
               "--convert-to", convert_to, "--outdir", out_dir, os.path.abspath(source)]
    # A new profile is set up by a first run that ends at once (code 81).
    while subprocess.call(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=600) == 81:
        pass
    extension = convert_to.split(":", 1)[0]
    os.replace(os.path.join(out_dir, os.path.splitext(os.path.basename(source))[0] + "." + extension), target)


def time_pdf(pipe, source, target):
    import uno
    from com.sun.star.beans import PropertyValue

    def props(**values):
        out = []
        for k, v in values.items():
            p = PropertyValue()
            p.Name, p.Value = k, v
            out.append(p)
        return tuple(out)

    local = uno.getComponentContext()
    resolver = local.ServiceManager.createInstanceWithContext("com.sun.star.bridge.UnoUrlResolver", local)
    ctx = resolver.resolve("uno:pipe,name=%s;urp;StarOffice.ComponentContext" % pipe)
    desktop = ctx.ServiceManager.createInstanceWithContext("com.sun.star.frame.Desktop", ctx)
    began = time.monotonic()
    doc = desktop.loadComponentFromURL(uno.systemPathToFileUrl(os.path.abspath(source)), "_blank", 0,
                                       props(Hidden=True, ReadOnly=True))
    loaded = time.monotonic()
    filter_data = uno.Any("[]com.sun.star.beans.PropertyValue", props(IsSkipEmptyPages=False))
    uno.invoke(doc, "storeToURL", (uno.systemPathToFileUrl(os.path.abspath(target)),
                                   props(FilterName="writer_pdf_Export", FilterData=filter_data)))
    exported = time.monotonic()
    doc.close(True)
    print(json.dumps({"load": loaded - began, "export": exported - loaded}))


def paragraphs(docx_path):
    """The text of every paragraph of the body, table cells included, text boxes
    left out: the paragraphs a page map has, in its order."""
    with zipfile.ZipFile(docx_path) as archive:
        root = etree.fromstring(archive.read("word/document.xml"))
    out = []
    for p in root.iter("{%s}p" % W):
        if any(a.tag == "{%s}txbxContent" % W for a in p.iterancestors()):
            continue
        # A tab stands between texts that the printout may part (a table of
        # contents' entry and its page number), and matches nothing there.
        # Deleted text of a tracked change is printed, struck through.
        out.append("".join(t.text or "" if t.tag != "{%s}tab" % W else "\t"
                           for t in p.iter("{%s}t" % W, "{%s}delText" % W, "{%s}tab" % W)))
    return out


def endnotes(docx_path):
    """Texts of the document's own endnotes (not the separators)."""
    with zipfile.ZipFile(docx_path) as archive:
        if "word/endnotes.xml" not in archive.namelist():
            return []
        root = etree.fromstring(archive.read("word/endnotes.xml"))
    out = []
    for note in root.iter("{%s}endnote" % W):
        if note.get("{%s}type" % W) in (None, "normal"):
            text = key("".join(t.text or "" for t in note.iter("{%s}t" % W)))
            if text:
                out.append(text)
    return out


# Directional marks and embeddings: pdftotext wraps every right-to-left run (and
# the numbers inside one) in them; the document has none of them, or others.
BIDI_CONTROLS = "\u061c\u200e\u200f\u202a\u202b\u202c\u202d\u202e\u2066\u2067\u2068\u2069"
# Lam followed by an alef is printed as one ligature glyph, which pdftotext gives
# back alef first. Both sides are brought to that order, so that a word with the
# ligature reads alike; an alef before a lam (the article) stays as it is.
LAM = "\u0644"
ALEFS = "\u0622\u0623\u0625\u0627"
# Justified Arabic is stretched with kashidas: printed glyphs that pdftotext gives
# back as the tatweel or as a run of double quotes inside a word.
KASHIDA = re.compile('\u0640|(?<=[\u0600-\u06ff])"+(?=[\u0600-\u06ff])')
# Vowel signs and the shadda are glyphs of their own, which pdftotext may give
# apart from their letter, even on another line.
HARAKAT = re.compile("[\u064b-\u065f\u0670]")


def key(text):
    """What a paragraph and a PDF page are compared by: no white space, no
    invisible characters, compatibility forms folded (ligatures, full-width,
    Arabic presentation forms); in Arabic no kashidas and no vowel signs,
    lam-alef in the order pdftotext gives."""
    text = unicodedata.normalize("NFKC", text)
    text = "".join(ch for ch in text if (ch == "\t" or not ch.isspace())
                   and ch not in "\u00ad\u200b\u200c\u200d\ufeff\u2060" and ch not in BIDI_CONTROLS)
    if not any("\u0600" <= ch <= "\u06ff" for ch in text):
        return text
    text = HARAKAT.sub("", KASHIDA.sub("", text))
    out = []
    for ch in text:
        if ch in ALEFS and out and out[-1] == LAM:
            out[-1] = ch
            out.append(LAM)
        else:
            out.append(ch)
    return "".join(out)


def pdf_pages(pdf_path):
    """Each page's text, read twice (pdftotext's reading order and its physical
    layout, which differ in tables and columns) and kept both, joined by a
    character that no key holds."""
    modes = []
    for extra in ([], ["-layout"]):
        out = subprocess.run(["pdftotext", *extra, "-enc", "UTF-8", pdf_path, "-"], check=True,
                             capture_output=True).stdout.decode("utf-8")
        pages = out.split("\f")
        if pages and pages[-1].strip() == "":
            pages.pop()
        modes.append([key(page) for page in pages])
    return ["%s\n%s" % pair for pair in zip(*modes)]


# A text shorter than this is found on pages by chance (numbers, "Name:").
MIN_KEY = 8
# The start and the end of a paragraph that crosses a page.
EDGE = 16


def placements(texts, pages):
    """For each paragraph text, where the PDF's pages put it: ("placed", (first,
    last page)), or why it cannot be placed: "short", "repeated" (in several
    paragraphs or on several pages), "absent" (changed by the printout)."""
    def found(text):
        pieces = [piece for piece in text.split("\t") if piece]
        return [p + 1 for p, page in enumerate(pages) if pieces and all(piece in page for piece in pieces)]

    keys = [key(text) for text in texts]
    seen = {}
    for whole in keys:
        seen[whole] = seen.get(whole, 0) + 1
    # A right-to-left heading and its entry in a table of contents share a text
    # (the entry's piece before the tab). pdftotext may give a right-to-left line
    # in another order on one of the two pages, so that the text is found on the
    # other one alone: neither of them can be placed.
    pieces = {}
    for whole in keys:
        if any("\u0600" <= ch <= "\u06ff" for ch in whole):
            for piece in set(piece for piece in whole.split("\t") if len(piece) >= MIN_KEY):
                pieces[piece] = pieces.get(piece, 0) + 1
    out = []
    for whole in keys:
        if len(whole.replace("\t", "")) < MIN_KEY:
            out.append(("short", None))
            continue
        if seen[whole] > 1:
            out.append(("repeated", None))  # the same text in several paragraphs
            continue
        if any(pieces.get(piece, 0) > 1 for piece in whole.split("\t") if len(piece) >= MIN_KEY):
            out.append(("repeated", None))  # a heading and its table of contents entry
            continue
        where = found(whole)
        if len(where) > 1:
            out.append(("repeated", None))  # header rows, running titles: not a place
            continue
        if where:
            out.append(("placed", (where[0], where[0])))
            continue
        # Crossing a page: its start on one page, its end on a later one.
        flat = whole.replace("\t", "")
        head, tail = found(flat[:EDGE]), found(flat[-EDGE:])
        if len(head) != 1 or len(tail) != 1 or head[0] >= tail[0]:
            out.append(("absent", None))  # changed by the layout (fields, hyphens) or repeated
            continue
        out.append(("placed", (head[0], tail[0])))
    return out


def check(docx_path, pdf_path, pagemap_path):
    with open(pagemap_path, encoding="utf-8") as f:
        pagemap = json.load(f)
    pages = pdf_pages(pdf_path)
    texts = paragraphs(docx_path)
    spans = pagemap["paragraphs"]
    total = pagemap["totalPages"]
    problems = []
    counts = {"paragraphs": len(texts), "checked": 0, "agreeing": 0, "repeated": 0, "absent": 0, "short": 0}

    # The map has the printout's pages, each marked with what it holds; the
    # endnotes are on pages of their own after the body.
    notes = endnotes(docx_path)
    kinds = pagemap.get("pageKinds", [])
    endnote_pages = kinds.count("endnotes")
    if total != len(pages):
        problems.append("totalPages %d, PDF has %d" % (total, len(pages)))
    if len(pagemap["linesPerPage"]) != total:
        problems.append("linesPerPage has %d entries" % len(pagemap["linesPerPage"]))
    if len(kinds) != total or not set(kinds) <= {"text", "blank", "endnotes", "no-text"}:
        problems.append("pageKinds %r for %d pages" % (kinds[:10], total))
    for page, kind in enumerate(kinds[:len(pages)]):
        if kind == "endnotes" and not (notes and any(note[:MIN_KEY] in pages[page] for note in notes)):
            problems.append("page %d is marked as the endnotes' and holds none" % (page + 1))
        if (kind == "text") != (pagemap["linesPerPage"][page] > 0 if page < len(pagemap["linesPerPage"]) else False):
            problems.append("page %d is marked %s with %r lines" % (page + 1, kind, pagemap["linesPerPage"][page:page + 1]))
    if notes and len(pages) > 0 and endnote_pages == 0 and any(note[:MIN_KEY] in pages[-1] for note in notes):
        problems.append("the endnotes' page is not marked")
    if len(texts) != len(spans):
        problems.append("%d paragraphs in the map, %d in the document" % (len(spans), len(texts)))

    for index, (text, span, (what, expected)) in enumerate(zip(texts, spans, placements(texts, pages))):
        start, end = span
        if what != "short" and not 1 <= start <= end <= total:
            problems.append("paragraph %d: pages %s outside the map's %d" % (index, span, total))
            continue
        if what != "placed":
            counts[what] += 1
            continue
        counts["checked"] += 1
        if tuple(span) == expected:
            counts["agreeing"] += 1
        else:
            problems.append("paragraph %d (%r): map %s, PDF %s" % (index, text[:40], list(span), list(expected)))

    # Pages marked blank (inserted before a section that starts on an odd or even
    # page): blank in the printout too.
    for page, kind in enumerate(kinds[:len(pages)]):
        if kind == "blank" and pages[page].strip():
            problems.append("page %d is blank in the map but has text in the PDF" % (page + 1))
    print(json.dumps(dict(counts, pdfPages=len(pages), endnotePages=endnote_pages, problems=problems),
                     ensure_ascii=False))


def word_pages(docx_path):
    """What Word recorded when it saved the document: (application, <Pages> or
    None, for each body paragraph the (first, last) page that its
    lastRenderedPageBreak markers put it on)."""
    with zipfile.ZipFile(docx_path) as archive:
        names = archive.namelist()
        app = archive.read("docProps/app.xml") if "docProps/app.xml" in names else b""
        root = etree.fromstring(archive.read("word/document.xml"))
    application = re.search(rb"<Application>([^<]*)</Application>", app)
    pages = re.search(rb"<Pages>(\d+)</Pages>", app)
    marker = "{%s}lastRenderedPageBreak" % W
    spans = []
    page = 1
    for p in root.iter("{%s}p" % W):
        if any(a.tag == "{%s}txbxContent" % W for a in p.iterancestors()):
            continue
        first = None
        for node in p.iter("{%s}t" % W, "{%s}delText" % W, marker):
            if node.tag == marker:
                page += 1
            elif first is None and node.text:
                first = page
        spans.append((first or page, page))
    return (application.group(1).decode("utf-8", "replace") if application else "",
            int(pages.group(1)) if pages else None, spans)


def word(docx_path, pdf_path, pagemap_path):
    """Prints JSON: Word's own pages of the document beside the map's and the
    PDF's, and how many of the paragraphs that both Word's markers and the PDF
    place the map and the PDF put on Word's pages."""
    with open(pagemap_path, encoding="utf-8") as f:
        pagemap = json.load(f)
    application, pages, marked = word_pages(docx_path)
    pdf = pdf_pages(pdf_path)
    texts = paragraphs(docx_path)
    chinese = sum(1 for text in texts for ch in text if "\u4e00" <= ch <= "\u9fff")
    letters = sum(1 for text in texts for ch in text if not ch.isspace())
    spans = pagemap["paragraphs"]
    markers_agree = pages is not None and marked and marked[-1][1] == pages
    placed = map_on = pdf_on = 0
    if markers_agree and len(spans) == len(marked) == len(texts):
        for span, ours, (what, printed) in zip(marked, spans, placements(texts, pdf)):
            if what != "placed":
                continue
            placed += 1
            map_on += tuple(ours) == tuple(span)
            pdf_on += tuple(printed) == tuple(span)
    print(json.dumps({"application": application, "wordPages": pages, "mapPages": pagemap["totalPages"],
                      "pdfPages": len(pdf), "markersAgree": bool(markers_agree), "chinese": chinese * 10 > letters,
                      "placed": placed, "mapOnWordPage": map_on, "pdfOnWordPage": pdf_on}, ensure_ascii=False))


def main(argv):
    if argv[1] == "convert":
        rest = argv[4:]
        convert(argv[2], argv[3], [tuple(rest[k:k + 3]) for k in range(0, len(rest), 3)])
    elif argv[1] == "time-pdf":
        time_pdf(argv[2], argv[3], argv[4])
    elif argv[1] == "check":
        check(argv[2], argv[3], argv[4])
    elif argv[1] == "word":
        word(argv[2], argv[3], argv[4])
    else:
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
