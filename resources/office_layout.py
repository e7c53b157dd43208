# -*- coding: utf-8 -*-
# Layout program for LibreOffice: the engine used where Windows PowerShell cannot be
# had. It speaks the same line protocol, writes the same result files and ends with
# the same exit codes as the PowerShell layout script.
#
# One file, two roles:
# - Run by the client as a program (LibreOffice's Python, with uno):
#       office_layout.py -DocPath <document> -OutDir <folder> [-Office <pipe name>]
#   It connects to the soffice process the client keeps (accepting on that pipe),
#   asks it to run prepare_pagemap below once for the document, and relays the
#   protocol lines that the work inside soffice writes into a progress file.
# - Loaded by LibreOffice's script provider from the kept profile's user scripts:
#   prepare_pagemap runs inside soffice, where each layout query is a plain call;
#   made one by one over the UNO bridge, the same queries cost 16-60 times as much.
#
# Paragraphs and sections are those of the .docx's own word/document.xml: LibreOffice
# drops the empty paragraph that holds a section break and splits a paragraph at a
# page break inside it, so its paragraphs are mapped onto the XML's by their text.

import json
import os
import sys
import threading
import time
import zipfile
import xml.etree.ElementTree as ET

ENGINE = "libreoffice"
# The script's own watchdog: shorter than the client's 15-minute kill.
WATCHDOG_SECONDS = 14 * 60
# How long the client's soffice may take to accept the connection (a first start
# on a new profile restarts itself once).
CONNECT_SECONDS = 60
PROGRESS_EVERY = 400
SCRIPT_URI = "vnd.sun.star.script:office_layout.py$prepare_pagemap?language=Python&location=user"

W = "{http://schemas.openxmlformats.org/wordprocessingml/2006/main}"


# ---------------------------------------------------------------------------
# The document's own paragraphs and sections, from word/document.xml.

def _paragraph_text(p):
    parts = []
    stack = [p]
    while stack:
        node = stack.pop()
        tag = node.tag
        if tag == W + "txbxContent":
            continue  # text boxes are stories of their own
        if tag == W + "t" and node.text:
            parts.append(node.text)
        stack.extend(reversed(list(node)))
    return "".join(parts)


def docx_paragraphs(docx_path):
    """[(text, ends_section)] in document order, table cells and nested tables
    included, text boxes left out."""
    with zipfile.ZipFile(docx_path) as archive:
        root = ET.fromstring(archive.read("word/document.xml"))
    body = root.find(W + "body")
    paragraphs = []
    if body is None:
        return paragraphs
    stack = list(reversed(list(body)))
    while stack:
        node = stack.pop()
        tag = node.tag
        if tag == W + "p":
            ppr = node.find(W + "pPr")
            ends = ppr is not None and ppr.find(W + "sectPr") is not None
            paragraphs.append((_paragraph_text(node), ends))
        elif tag in (W + "txbxContent", W + "sectPr"):
            continue
        else:
            stack.extend(reversed(list(node)))
    return paragraphs


def text_key(text):
    """What two paragraph texts are compared by: field results, spaces and
    control characters differ between the two models."""
    return "".join(ch for ch in text if not ch.isspace() and ch >= " " and ch not in "\u200b\ufeff\u00ad")


def map_paragraphs(xml_keys, lo_keys):
    """For each XML paragraph the (first, last) LibreOffice paragraph that holds
    its text, or None."""
    result = [None] * len(xml_keys)
    if xml_keys == lo_keys:
        return [(k, k) for k in range(len(xml_keys))]
    i = j = 0
    n, m = len(xml_keys), len(lo_keys)
    window = 8
    while i < n and j < m:
        x, y = xml_keys[i], lo_keys[j]
        if x == y:
            result[i] = (j, j)
            i += 1
            j += 1
            continue
        if x and y and x.startswith(y):
            # Split at a page break inside the paragraph: collect the parts.
            acc, k = y, j
            while acc != x and k + 1 < m and x.startswith(acc + lo_keys[k + 1]):
                k += 1
                acc += lo_keys[k]
            result[i] = (j, k)
            i += 1
            j = k + 1
            continue
        # Resynchronise on the nearest exact match ahead on either side.
        ahead_lo = next((d for d in range(1, window) if j + d < m and lo_keys[j + d] == x and x), None)
        ahead_xml = next((d for d in range(1, window) if i + d < n and xml_keys[i + d] == y and y), None)
        if not x and (ahead_xml is not None or y):
            i += 1  # an empty paragraph LibreOffice has not got (a section break's)
        elif not y:
            j += 1  # an empty paragraph of LibreOffice's own
        elif ahead_lo is not None and (ahead_xml is None or ahead_lo <= ahead_xml):
            j += ahead_lo
        elif ahead_xml is not None:
            i += ahead_xml
        else:
            result[i] = (j, j)  # same place, text differs (a field, say)
            i += 1
            j += 1
    return result


# ---------------------------------------------------------------------------
# Inside soffice.

class _Progress:
    def __init__(self, path):
        self._file = open(path, "a", encoding="utf-8") if path else None

    def line(self, text):
        if self._file:
            self._file.write(text + "\n")
            self._file.flush()

    def close(self):
        if self._file:
            self._file.close()


def _props(**values):
    import uno
    from com.sun.star.beans import PropertyValue
    out = []
    for name, value in values.items():
        p = PropertyValue()
        p.Name = name
        p.Value = value
        out.append(p)
    return tuple(out)


def _is_word_processing(doc):
    if doc is None or not doc.supportsService("com.sun.star.text.TextDocument"):
        return False
    filter_name = ""
    for arg in doc.getArgs():
        if arg.Name == "FilterName":
            filter_name = arg.Value
    # A text file, or random bytes named .docx, loads with a text filter.
    return bool(filter_name) and not filter_name.startswith("Text") and "HTML" not in filter_name


def _lo_paragraphs(text, out):
    enum = text.createEnumeration()
    while enum.hasMoreElements():
        part = enum.nextElement()
        if part.supportsService("com.sun.star.text.Paragraph"):
            out.append(part)
        elif part.supportsService("com.sun.star.text.TextTable"):
            for name in part.getCellNames():
                _lo_paragraphs(part.getCellByName(name).getText(), out)


def _page_of(cursor, position):
    try:
        cursor.gotoRange(position, False)
        return cursor.getPage()
    except Exception:
        return 0


def _count_lines(cursor, paragraph, lines, page=0):
    """Adds the paragraph's rendered lines to the pages they are on; page is the
    one page the whole paragraph is on, or 0 when that is not known."""
    text = paragraph.getText()
    end = paragraph.getEnd()
    try:
        cursor.gotoRange(paragraph.getStart(), False)
    except Exception:
        return
    for _ in range(len(paragraph.getString()) + 2):
        at = page or cursor.getPage()
        if 1 <= at <= len(lines):
            lines[at - 1] += 1
        cursor.gotoEndOfLine(False)
        try:
            if text.compareRegionEnds(cursor, end) <= 0:
                return
        except Exception:
            return
        if not cursor.goRight(1, False):
            return


def _write_json(path, text):
    temp = path + ".part"
    with open(temp, "w", encoding="utf-8", newline="") as f:
        f.write(text)
        f.flush()
        os.fsync(f.fileno())
    os.replace(temp, path)


def _pairs(pairs):
    return "[" + ",".join("[%d,%d]" % (a, b) for a, b in pairs) + "]"


def _layout(doc, docx_path, out_dir, report):
    xml = docx_paragraphs(docx_path)
    controller = doc.getCurrentController()
    doc.lockControllers()
    cursor = controller.getViewCursor()
    cursor.jumpToLastPage()
    total_pages = max(1, cursor.getPage())
    report.line(f"PREP stage=layout pages={total_pages}")

    lo = []
    _lo_paragraphs(doc.getText(), lo)
    lo_keys = [text_key(p.getString()) for p in lo]
    mapping = map_paragraphs([text_key(t) for t, _ in xml], lo_keys)

    total = len(xml)
    pages = [None] * total
    lo_pages = [None] * len(lo)

    def pages_of(k):
        if lo_pages[k] is None:
            lo_pages[k] = (_page_of(cursor, lo[k].getStart()), _page_of(cursor, lo[k].getEnd()))
        return lo_pages[k]

    for index, span in enumerate(mapping):
        if span is not None:
            first = pages_of(span[0])[0]
            last = pages_of(span[1])[1]
            if first and last:
                pages[index] = (first, max(first, last))
        if (index + 1) % PROGRESS_EVERY == 0:
            report.line(f"PREP stage=progress done={index + 1} total={total}")
    # Paragraphs LibreOffice has not got sit where the paragraph before them ends.
    previous = None
    for index in range(total):
        if pages[index] is None:
            if previous is None:
                following = next((p for p in pages[index:] if p is not None), (1, 1))
                pages[index] = (following[0], following[0])
            else:
                pages[index] = (previous[1], previous[1])
        previous = pages[index]

    sections = []
    first = 0
    for index, (_, ends) in enumerate(xml):
        if ends:
            sections.append((pages[first][0], pages[index][1]) if first <= index else (pages[index][1],) * 2)
            first = index + 1
    if first < total:
        sections.append((pages[first][0], pages[total - 1][1]))
    elif total == 0 or not sections:
        sections.append((1, total_pages))
    else:
        sections.append((sections[-1][1], sections[-1][1]))

    report.line(f"PREP stage=lines total={total_pages}")
    lines = [0] * total_pages
    for k, paragraph in enumerate(lo):
        first, last = pages_of(k)
        _count_lines(cursor, paragraph, lines, first if first and first == last else 0)
    if total == 0:
        pages = []
    return total_pages, pages, sections, lines


def _close(doc):
    try:
        doc.close(True)
    except Exception:
        try:
            doc.dispose()
        except Exception:
            pass


def prepare_pagemap(doc_path, out_dir, progress_path):
    """Runs inside soffice. Returns "ok <pages> <paragraphs>", or an error code."""
    import uno
    report = _Progress(progress_path)
    try:
        desktop = XSCRIPTCONTEXT.getDesktop()  # noqa: F821 (given by the script provider)
        leftovers = []
        components = desktop.getComponents().createEnumeration()
        while components.hasMoreElements():
            leftovers.append(components.nextElement())
        if leftovers:
            report.line(f"PREP stage=cleanup docs={len(leftovers)}")
            for component in reversed(leftovers):
                _close(component)

        try:
            doc = desktop.loadComponentFromURL(
                uno.systemPathToFileUrl(doc_path), "_blank", 0,
                _props(Hidden=True, ReadOnly=True, MacroExecutionMode=0, UpdateDocMode=0))
        except Exception:
            return "open-failed"
        if not _is_word_processing(doc):
            if doc is not None:
                _close(doc)
            return "open-failed"

        try:
            docx_path = doc_path
            source_format = "docx"
            if not doc_path.lower().endswith(".docx"):
                report.line("PREP stage=convert")
                docx_path = os.path.join(out_dir, "converted.docx")
                doc.storeToURL(uno.systemPathToFileUrl(docx_path),
                               _props(FilterName="MS Word 2007 XML", Overwrite=True))
                source_format = "doc"
            total_pages, pages, sections, lines = _layout(doc, docx_path, out_dir, report)
        except Exception as e:
            sys.stderr.write("layout failed: %r\n" % (e,))
            _close(doc)
            return "prep-failed"
        _close(doc)

        pagemap_path = os.path.join(out_dir, "pagemap.json")
        _write_json(pagemap_path, '{"totalPages": %d, "paragraphs": %s, "sections": %s, "linesPerPage": [%s]}'
                    % (total_pages, _pairs(pages), _pairs(sections), ",".join(str(n) for n in lines)))
        summary = {"docx": docx_path.replace("\\", "/"), "pagemap": pagemap_path.replace("\\", "/"),
                   "sourceFormat": source_format, "engine": ENGINE}
        _write_json(os.path.join(out_dir, "prep.json"),
                    json.dumps(summary, ensure_ascii=False, separators=(", ", ": ")))
        report.line(f"PREP stage=done pages={total_pages} paragraphs={len(pages)} engine={ENGINE}")
        return "ok"
    except Exception as e:
        sys.stderr.write("layout failed: %r\n" % (e,))
        return "prep-failed"
    finally:
        report.close()


g_exportedScripts = (prepare_pagemap,)


# ---------------------------------------------------------------------------
# The program the client runs.

def _say(text):
    sys.stdout.write(text + "\r\n")
    sys.stdout.flush()


def _argument(args, name):
    for k in range(len(args) - 1):
        if args[k] == name:
            return args[k + 1]
    return ""


def _connect(uno, pipe):
    local = uno.getComponentContext()
    resolver = local.ServiceManager.createInstanceWithContext("com.sun.star.bridge.UnoUrlResolver", local)
    deadline = time.monotonic() + CONNECT_SECONDS
    while True:
        try:
            return resolver.resolve(f"uno:pipe,name={pipe};urp;StarOffice.ComponentContext")
        except Exception:
            if time.monotonic() > deadline:
                return None
            time.sleep(0.05)


def _relay(path, done):
    """Prints the progress file's complete lines as they arrive, until done."""
    pending = ""
    with open(path, "r", encoding="utf-8") as f:
        while True:
            finished = done.is_set()
            chunk = f.read()
            if chunk:
                pending += chunk
                *complete, pending = pending.split("\n")
                for line in complete:
                    _say(line)
            elif finished:
                return
            else:
                time.sleep(0.02)


def main(args):
    doc_path = _argument(args, "-DocPath")
    out_dir = _argument(args, "-OutDir")
    if not doc_path or not out_dir:
        sys.stderr.write("DocPath and OutDir are required\r\n")
        sys.exit(2)

    watchdog = threading.Timer(WATCHDOG_SECONDS, lambda: os._exit(5))
    watchdog.daemon = True
    watchdog.start()

    doc_path = os.path.abspath(doc_path)
    out_dir = os.path.abspath(out_dir)
    os.makedirs(out_dir, exist_ok=True)
    pipe = _argument(args, "-Office")
    try:
        import uno
    except ImportError:
        uno = None
    # No -Office: LibreOffice is not installed. An empty one: it is, but the client
    # could not start it.
    if uno is None or "-Office" not in args:
        _say("PREP error=no-engine")
        sys.exit(3)
    context = _connect(uno, pipe) if pipe else None
    if context is None:
        _say("PREP error=engine-busy")
        sys.exit(3)
    _say(f"PREP stage=engine engine={ENGINE}")

    progress_path = os.path.join(out_dir, "progress.part")
    open(progress_path, "w").close()
    done = threading.Event()
    outcome = {}

    def work():
        try:
            factory = context.ServiceManager.createInstanceWithContext(
                "com.sun.star.script.provider.MasterScriptProviderFactory", context)
            script = factory.createScriptProvider("").getScript(SCRIPT_URI)
            outcome["code"] = script.invoke((doc_path, out_dir, progress_path), (), ())[0]
        except Exception as e:
            sys.stderr.write("layout call failed: %r\r\n" % (e,))
            outcome["code"] = "prep-failed"
        finally:
            done.set()

    worker = threading.Thread(target=work, daemon=True)
    worker.start()
    _relay(progress_path, done)
    try:
        os.remove(progress_path)
    except OSError:
        pass

    code = outcome.get("code")
    if code == "open-failed":
        _say("PREP error=open-failed")
        sys.exit(4)
    if code != "ok":
        _say("PREP error=prep-failed")
    sys.exit(0)


if __name__ == "__main__":
    main(sys.argv[1:])
