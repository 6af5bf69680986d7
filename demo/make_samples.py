#!/usr/bin/env python3
"""Writes the two sample documents of the demo CRM site:

  demo/site/samples/invoice-a4.pdf    an A4 sales invoice with Chinese text
  demo/site/samples/receipt-80x200.pdf an 80 x 200 mm till receipt

The PDFs are written by hand with the standard library. Text is drawn with Type 3 fonts whose
glyph outlines are read from TrueType fonts of the machine (DejaVu Sans for Latin text, Droid
Sans Fallback for Chinese), so the files carry every glyph they use and print the same on any
reader or printer; a ToUnicode map keeps the text searchable and copyable. The generated files
are committed, so the site works without the fonts; run this script again after changing the
documents:

  /usr/bin/python3 demo/make_samples.py [OUTPUT_DIR]
"""
import os
import struct
import sys
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
FONT_DIRS = ["/usr/share/fonts/truetype/dejavu", "/usr/share/fonts/truetype/droid"]
LATIN = "DejaVuSans.ttf"
LATIN_BOLD = "DejaVuSans-Bold.ttf"
CJK = "DroidSansFallbackFull.ttf"

MM = 72.0 / 25.4


def find_font(name):
    for folder in FONT_DIRS:
        path = os.path.join(folder, name)
        if os.path.exists(path):
            return path
    sys.exit(f"font {name} not found (Debian packages fonts-dejavu-core, fonts-droid-fallback)")


class TrueType:
    """Just enough of a TrueType reader for outlines, advances and the character map."""

    def __init__(self, path):
        with open(path, "rb") as f:
            self.data = data = f.read()
        count = struct.unpack(">H", data[4:6])[0]
        self.tables = {}
        for i in range(count):
            tag, _, offset, length = struct.unpack(">4sIII", data[12 + 16 * i:28 + 16 * i])
            self.tables[tag.decode("latin-1")] = (offset, length)
        head = self.tables["head"][0]
        self.units = struct.unpack(">H", data[head + 18:head + 20])[0]
        self.long_loca = struct.unpack(">h", data[head + 50:head + 52])[0] == 1
        hhea = self.tables["hhea"][0]
        self.metrics_count = struct.unpack(">H", data[hhea + 34:hhea + 36])[0]
        self.cmap = self._read_cmap()

    def _read_cmap(self):
        data, base = self.data, self.tables["cmap"][0]
        count = struct.unpack(">H", data[base + 2:base + 4])[0]
        best = None
        for i in range(count):
            platform, encoding, offset = struct.unpack(">HHI", data[base + 4 + 8 * i:base + 12 + 8 * i])
            fmt = struct.unpack(">H", data[base + offset:base + offset + 2])[0]
            if platform in (0, 3) and fmt in (4, 12) and (best is None or fmt > best[0]):
                best = (fmt, base + offset)
        if best is None:
            raise ValueError("no Unicode character map")
        fmt, at = best
        table = {}
        if fmt == 12:
            groups = struct.unpack(">I", data[at + 12:at + 16])[0]
            for g in range(groups):
                start, end, glyph = struct.unpack(">III", data[at + 16 + 12 * g:at + 28 + 12 * g])
                for c in range(start, end + 1):
                    table[c] = glyph + c - start
            return table
        segs = struct.unpack(">H", data[at + 6:at + 8])[0] // 2
        ends = struct.unpack(f">{segs}H", data[at + 14:at + 14 + 2 * segs])
        starts_at = at + 16 + 2 * segs
        starts = struct.unpack(f">{segs}H", data[starts_at:starts_at + 2 * segs])
        deltas = struct.unpack(f">{segs}h", data[starts_at + 2 * segs:starts_at + 4 * segs])
        ranges_at = starts_at + 4 * segs
        ranges = struct.unpack(f">{segs}H", data[ranges_at:ranges_at + 2 * segs])
        for s in range(segs):
            for c in range(starts[s], ends[s] + 1):
                if c == 0xFFFF:
                    continue
                if ranges[s] == 0:
                    glyph = (c + deltas[s]) & 0xFFFF
                else:
                    where = ranges_at + 2 * s + ranges[s] + 2 * (c - starts[s])
                    glyph = struct.unpack(">H", data[where:where + 2])[0]
                    if glyph:
                        glyph = (glyph + deltas[s]) & 0xFFFF
                if glyph:
                    table[c] = glyph
        return table

    def advance(self, glyph):
        hmtx = self.tables["hmtx"][0]
        index = min(glyph, self.metrics_count - 1)
        return struct.unpack(">H", self.data[hmtx + 4 * index:hmtx + 4 * index + 2])[0]

    def _glyph_range(self, glyph):
        loca = self.tables["loca"][0]
        if self.long_loca:
            start, end = struct.unpack(">II", self.data[loca + 4 * glyph:loca + 4 * glyph + 8])
        else:
            start, end = (2 * v for v in struct.unpack(">HH", self.data[loca + 2 * glyph:loca + 2 * glyph + 4]))
        base = self.tables["glyf"][0]
        return base + start, base + end

    def contours(self, glyph, transform=(1, 0, 0, 1, 0, 0)):
        """The glyph's closed contours, each a list of (x, y, on_curve), in font units."""
        start, end = self._glyph_range(glyph)
        if start == end:
            return []
        data = self.data
        count = struct.unpack(">h", data[start:start + 2])[0]
        at = start + 10
        if count < 0:
            return self._composite(at, transform)
        ends = struct.unpack(f">{count}H", data[at:at + 2 * count])
        at += 2 * count
        instructions = struct.unpack(">H", data[at:at + 2])[0]
        at += 2 + instructions
        total = ends[-1] + 1 if count else 0
        flags = []
        while len(flags) < total:
            flag = data[at]
            at += 1
            flags.append(flag)
            if flag & 8:
                repeat = data[at]
                at += 1
                flags.extend([flag] * repeat)
        coords = []
        for short_bit, same_bit in ((2, 16), (4, 32)):
            value, values = 0, []
            for flag in flags:
                if flag & short_bit:
                    delta = data[at]
                    at += 1
                    value += delta if flag & same_bit else -delta
                elif not flag & same_bit:
                    value += struct.unpack(">h", data[at:at + 2])[0]
                    at += 2
                values.append(value)
            coords.append(values)
        a, b, c, d, e, f = transform
        points = [(a * x + c * y + e, b * x + d * y + f, bool(flag & 1))
                  for x, y, flag in zip(coords[0], coords[1], flags)]
        result, first = [], 0
        for last in ends:
            result.append(points[first:last + 1])
            first = last + 1
        return result

    def _composite(self, at, outer):
        data = self.data
        result = []
        while True:
            flags, glyph = struct.unpack(">HH", data[at:at + 4])
            at += 4
            if flags & 1:
                dx, dy = struct.unpack(">hh", data[at:at + 4])
                at += 4
            else:
                dx, dy = struct.unpack(">bb", data[at:at + 2])
                at += 2
            a, b, c, d = 1.0, 0.0, 0.0, 1.0
            if flags & 8:
                a = d = struct.unpack(">h", data[at:at + 2])[0] / 16384
                at += 2
            elif flags & 0x40:
                a, d = (v / 16384 for v in struct.unpack(">hh", data[at:at + 4]))
                at += 4
            elif flags & 0x80:
                a, b, c, d = (v / 16384 for v in struct.unpack(">hhhh", data[at:at + 8]))
                at += 8
            oa, ob, oc, od, oe, of = outer
            inner = (oa * a + oc * b, ob * a + od * b, oa * c + oc * d, ob * c + od * d,
                     oa * dx + oc * dy + oe, ob * dx + od * dy + of)
            result.extend(self.contours(glyph, inner))
            if not flags & 0x20:
                return result


def fmt(v):
    text = f"{v:.2f}".rstrip("0").rstrip(".")
    return "0" if text in ("-0", "") else text


def glyph_path(contours, scale):
    """PDF path operators for TrueType contours (quadratic pieces become cubic ones)."""
    ops = []
    for contour in contours:
        if not contour:
            continue
        pts = [(x * scale, y * scale, on) for x, y, on in contour]
        # Start on an on-curve point; between two off-curve points lies an implied one.
        start = next((i for i, p in enumerate(pts) if p[2]), None)
        if start is None:
            a, b = pts[0], pts[1]
            pts.insert(1, ((a[0] + b[0]) / 2, (a[1] + b[1]) / 2, True))
            start = 1
        pts = pts[start:] + pts[:start]
        x0, y0 = pts[0][0], pts[0][1]
        ops.append(f"{fmt(x0)} {fmt(y0)} m")
        cx, cy = x0, y0
        control = None
        for x, y, on in pts[1:] + [pts[0]]:
            if on:
                if control is None:
                    ops.append(f"{fmt(x)} {fmt(y)} l")
                else:
                    qx, qy = control
                    ops.append(" ".join(fmt(v) for v in (
                        cx + 2 / 3 * (qx - cx), cy + 2 / 3 * (qy - cy),
                        x + 2 / 3 * (qx - x), y + 2 / 3 * (qy - y), x, y)) + " c")
                    control = None
                cx, cy = x, y
            else:
                if control is not None:
                    qx, qy = control
                    mx, my = (qx + x) / 2, (qy + y) / 2
                    ops.append(" ".join(fmt(v) for v in (
                        cx + 2 / 3 * (qx - cx), cy + 2 / 3 * (qy - cy),
                        mx + 2 / 3 * (qx - mx), my + 2 / 3 * (qy - my), mx, my)) + " c")
                    cx, cy = mx, my
                control = (x, y)
        ops.append("h")
    return ops


class Fonts:
    """Type 3 fonts built on demand: each holds up to 255 glyphs of one style."""

    def __init__(self):
        self.latin = TrueType(find_font(LATIN))
        self.latin_bold = TrueType(find_font(LATIN_BOLD))
        self.cjk = TrueType(find_font(CJK))
        self.glyphs = {}      # (char, bold) -> (font index, code)
        self.fonts = []       # each: {"bold": bool, "glyphs": [(char, width, ops)]}

    def _source(self, char, bold):
        code = ord(char)
        latin = self.latin_bold if bold else self.latin
        if code < 0x2E80 and code in latin.cmap:
            return latin, latin.cmap[code], False
        if code in self.cjk.cmap:
            # Droid Sans Fallback has one weight; bold Chinese is drawn with an outline stroke.
            return self.cjk, self.cjk.cmap[code], bold
        raise ValueError(f"no glyph for {char!r}")

    def glyph(self, char, bold):
        key = (char, bold)
        if key not in self.glyphs:
            font, glyph, stroke = self._source(char, bold)
            scale = 1000 / font.units
            width = font.advance(glyph) * scale
            ops = glyph_path(font.contours(glyph), scale)
            body = [f"{fmt(width)} 0 -50 -250 {fmt(width + 50)} 1000 d1"]
            if ops:
                if stroke:
                    body += ["36 w 1 j"] + ops + ["B"]
                else:
                    body += ops + ["f"]
            family = [i for i, f in enumerate(self.fonts) if f["bold"] == bold and len(f["glyphs"]) < 255]
            if not family:
                self.fonts.append({"bold": bold, "glyphs": []})
                family = [len(self.fonts) - 1]
            index = family[0]
            self.fonts[index]["glyphs"].append((char, width, "\n".join(body)))
            self.glyphs[key] = (index, len(self.fonts[index]["glyphs"]))
        return self.glyphs[key]

    def width(self, text, size, bold=False):
        total = 0.0
        for char in text:
            index, code = self.glyph(char, bold)
            total += self.fonts[index]["glyphs"][code - 1][1]
        return total * size / 1000


class Page:
    """Drawing commands in points, origin at the top left (y grows downwards)."""

    def __init__(self, fonts, width, height):
        self.fonts = fonts
        self.width = width
        self.height = height
        self.ops = []

    def text(self, x, y, text, size=10, bold=False, color=(0.13, 0.13, 0.13), align="left"):
        """Draws one line whose baseline is at y."""
        if align != "left":
            w = self.fonts.width(text, size, bold)
            x -= w if align == "right" else w / 2
        runs = []
        for char in text:
            index, code = self.fonts.glyph(char, bold)
            if runs and runs[-1][0] == index:
                runs[-1][1].append(code)
            else:
                runs.append((index, [code]))
        r, g, b = color
        self.ops.append(f"{fmt(r)} {fmt(g)} {fmt(b)} rg {fmt(r)} {fmt(g)} {fmt(b)} RG")
        self.ops.append(f"BT 1 0 0 1 {fmt(x)} {fmt(self.height - y)} Tm")
        for index, codes in runs:
            self.ops.append(f"/F{index + 1} {fmt(size)} Tf <{''.join(f'{c:02X}' for c in codes)}> Tj")
        self.ops.append("ET")

    def line(self, x1, y1, x2, y2, width=0.5, color=(0.6, 0.6, 0.6), dash=None):
        r, g, b = color
        dash_op = f"[{' '.join(fmt(d) for d in dash)}] 0 d" if dash else "[] 0 d"
        self.ops.append(f"{fmt(width)} w {dash_op} {fmt(r)} {fmt(g)} {fmt(b)} RG "
                        f"{fmt(x1)} {fmt(self.height - y1)} m {fmt(x2)} {fmt(self.height - y2)} l S")

    def rect(self, x, y, w, h, fill=None, stroke=None, width=0.5):
        ops = []
        if fill:
            ops.append("{} {} {} rg".format(*(fmt(v) for v in fill)))
        if stroke:
            ops.append("{} {} {} RG {} w [] 0 d".format(*(fmt(v) for v in stroke), fmt(width)))
        paint = "B" if fill and stroke else ("f" if fill else "S")
        ops.append(f"{fmt(x)} {fmt(self.height - y - h)} {fmt(w)} {fmt(h)} re {paint}")
        self.ops.append(" ".join(ops))


def to_unicode_cmap(glyphs):
    lines = ["/CIDInit /ProcSet findresource begin", "12 dict begin", "begincmap",
             "/CIDSystemInfo << /Registry (Adobe) /Ordering (UCS) /Supplement 0 >> def",
             "/CMapName /Adobe-Identity-UCS def", "/CMapType 2 def",
             "1 begincodespacerange <00> <FF> endcodespacerange"]
    entries = [f"<{code:02X}> <{ord(char):04X}>" for code, (char, _, _) in enumerate(glyphs, 1)]
    for i in range(0, len(entries), 100):
        chunk = entries[i:i + 100]
        lines.append(f"{len(chunk)} beginbfchar")
        lines.extend(chunk)
        lines.append("endbfchar")
    lines += ["endcmap", "CMapName currentdict /CMap defineresource pop", "end", "end"]
    return "\n".join(lines)


def write_pdf(path, fonts, page, title):
    objects = []

    def add(body):
        objects.append(body)
        return len(objects)

    def stream(content, extra=""):
        data = zlib.compress(content.encode("latin-1"), 9)
        return (f"<< /Length {len(data)} /Filter /FlateDecode{extra} >>\nstream\n").encode() + data + b"\nendstream"

    catalog = add(None)
    pages = add(None)
    font_refs = []
    for font in fonts.fonts:
        procs = {}
        for code, (_, _, body) in enumerate(font["glyphs"], 1):
            procs[code] = add(stream(body))
        cmap = add(stream(to_unicode_cmap(font["glyphs"])))
        count = len(font["glyphs"])
        names = " ".join(f"/g{code}" for code in range(1, count + 1))
        widths = " ".join(fmt(w) for _, w, _ in font["glyphs"])
        char_procs = " ".join(f"/g{code} {ref} 0 R" for code, ref in procs.items())
        font_refs.append(add(
            f"<< /Type /Font /Subtype /Type3 /FontBBox [-200 -300 1200 1100] "
            f"/FontMatrix [0.001 0 0 0.001 0 0] /CharProcs << {char_procs} >> "
            f"/Encoding << /Type /Encoding /Differences [1 {names}] >> /FirstChar 1 /LastChar {count} "
            f"/Widths [{widths}] /Resources << >> /ToUnicode {cmap} 0 R >>".encode()))
    content = add(stream("\n".join(page.ops)))
    font_dict = " ".join(f"/F{i + 1} {ref} 0 R" for i, ref in enumerate(font_refs))
    page_obj = add(f"<< /Type /Page /Parent {pages} 0 R /MediaBox [0 0 {fmt(page.width)} {fmt(page.height)}] "
                   f"/Resources << /Font << {font_dict} >> >> /Contents {content} 0 R >>".encode())
    objects[catalog - 1] = f"<< /Type /Catalog /Pages {pages} 0 R >>".encode()
    objects[pages - 1] = f"<< /Type /Pages /Kids [{page_obj} 0 R] /Count 1 >>".encode()
    title_hex = "FEFF" + title.encode("utf-16-be").hex().upper()
    info = add(f"<< /Title <{title_hex}> /Producer (Merivane demo samples) >>".encode())

    out = bytearray(b"%PDF-1.4\n%\xe2\xe3\xcf\xd3\n")
    offsets = []
    for number, body in enumerate(objects, 1):
        offsets.append(len(out))
        out += f"{number} 0 obj\n".encode() + body + b"\nendobj\n"
    xref = len(out)
    out += f"xref\n0 {len(objects) + 1}\n0000000000 65535 f \n".encode()
    for offset in offsets:
        out += f"{offset:010d} 00000 n \n".encode()
    out += (f"trailer\n<< /Size {len(objects) + 1} /Root {catalog} 0 R /Info {info} 0 R >>\n"
            f"startxref\n{xref}\n%%EOF\n").encode()
    with open(path, "wb") as f:
        f.write(out)


INVOICE_ITEMS = [
    ("热敏打印纸 80mm × 60m", "卷", 120, 3.50),
    ("不干胶条码标签 60 × 40mm", "卷", 40, 18.00),
    ("针式打印机色带（通用型）", "盒", 12, 26.80),
    ("A4 复印纸 70g（5 包装）", "箱", 8, 128.00),
    ("票据打印机上门维护服务", "次", 1, 300.00),
]
TAX_RATE = 0.13


def money(value):
    return f"{value:,.2f}"


def invoice(fonts):
    width, height = 210 * MM, 297 * MM
    page = Page(fonts, width, height)
    left, right = 50, width - 50
    accent = (0.16, 0.36, 0.70)
    page.rect(0, 0, width, 8, fill=accent)
    page.text(left, 70, "Merivane 示范贸易有限公司", size=18, bold=True, color=accent)
    page.text(left, 90, "上海市浦东新区张江路 1888 号 · 电话 021-5555 0186", size=9, color=(0.4, 0.4, 0.4))
    page.text(right, 70, "销售发票", size=24, bold=True, align="right")
    page.text(right, 90, "INVOICE", size=9, color=(0.4, 0.4, 0.4), align="right")
    page.line(left, 108, right, 108, width=1, color=accent)

    fields = [("发票号码", "MV-2024-000186"), ("开票日期", "2024 年 5 月 18 日"),
              ("购买方", "杭州星河电子科技有限公司"), ("纳税人识别号", "91330100MA2XXXX86K"),
              ("地址", "杭州市西湖区文三路 90 号"), ("经办人", "王小明")]
    for i, (label, value) in enumerate(fields):
        x = left if i % 2 == 0 else width / 2 + 10
        y = 136 + (i // 2) * 20
        page.text(x, y, label + "：", size=10, color=(0.4, 0.4, 0.4))
        page.text(x + 72, y, value, size=10)

    columns = [(left, "序号", "left"), (left + 34, "商品名称", "left"), (left + 260, "单位", "left"),
               (left + 330, "数量", "right"), (left + 405, "单价（元）", "right"), (right - 6, "金额（元）", "right")]
    top = 210
    page.rect(left, top, right - left, 24, fill=(0.93, 0.95, 0.99))
    for x, label, align in columns:
        page.text(x + (6 if align == "left" else 0), top + 16, label, size=10, bold=True, align=align)
    y = top + 24
    subtotal = 0.0
    for n, (name, unit, qty, price) in enumerate(INVOICE_ITEMS, 1):
        amount = qty * price
        subtotal += amount
        cells = [str(n), name, unit, str(qty), money(price), money(amount)]
        for (x, _, align), cell in zip(columns, cells):
            page.text(x + (6 if align == "left" else 0), y + 18, cell, size=10, align=align)
        y += 26
        page.line(left, y, right, y, width=0.4, color=(0.85, 0.85, 0.85))
    tax = round(subtotal * TAX_RATE, 2)
    total = subtotal + tax
    y += 24
    for label, value, bold in (("金额合计", money(subtotal), False), (f"税额（{int(TAX_RATE * 100)}%）", money(tax), False),
                               ("价税合计", "¥ " + money(total), True)):
        page.text(right - 120, y, label, size=11 if bold else 10, bold=bold, align="right")
        page.text(right - 6, y, value, size=11 if bold else 10, bold=bold, align="right")
        y += 20
    page.rect(left, y, right - left, 30, fill=(0.97, 0.97, 0.97))
    page.text(left + 10, y + 19, "价税合计（大写）：" + chinese_amount(total), size=11, bold=True)

    y += 70
    page.text(left, y, "备注", size=10, bold=True)
    notes = ["1. 货物已于开票当日送达，请在签收后 7 日内核对数量与规格。",
             "2. 如需退换，请联系客户经理并提供本发票号码。",
             "3. 本发票由 Merivane CRM 打印中心生成，仅用于演示静默打印。"]
    for i, note in enumerate(notes):
        page.text(left, y + 20 + i * 17, note, size=9.5, color=(0.3, 0.3, 0.3))
    stamp_x, stamp_y = right - 90, y + 10
    page.rect(stamp_x, stamp_y, 90, 54, stroke=(0.8, 0.15, 0.15), width=1.5)
    page.text(stamp_x + 45, stamp_y + 24, "发票专用章", size=11, bold=True, color=(0.8, 0.15, 0.15), align="center")
    page.text(stamp_x + 45, stamp_y + 42, "（演示）", size=9, color=(0.8, 0.15, 0.15), align="center")

    page.line(left, height - 60, right, height - 60, width=0.5)
    page.text(left, height - 44, "收款人：李娜      复核：张伟      开票人：系统", size=9, color=(0.4, 0.4, 0.4))
    page.text(right, height - 44, "第 1 页 / 共 1 页", size=9, color=(0.4, 0.4, 0.4), align="right")
    return page


DIGITS = "零壹贰叁肆伍陆柒捌玖"


def chinese_amount(value):
    """The capital form of an amount in yuan, as written on Chinese invoices."""
    fen_total = int(round(value * 100))
    yuan, jiao, fen = fen_total // 100, fen_total // 10 % 10, fen_total % 10
    units = ["", "拾", "佰", "仟"]
    groups = ["", "万", "亿"]
    text, zero, group = "", False, 0
    while yuan:
        part, yuan = yuan % 10000, yuan // 10000
        chunk, pending_zero = "", False
        for i in range(4):
            digit = part // (10 ** i) % 10
            if digit:
                chunk = DIGITS[digit] + units[i] + ("零" if pending_zero and chunk else "") + chunk
                pending_zero = False
            else:
                pending_zero = True
        if chunk:
            text = chunk + groups[group] + ("零" if zero and text else "") + text
        zero = part < 1000
        group += 1
    text = (text or "零") + "元"
    if not jiao and not fen:
        return text + "整"
    if jiao:
        text += DIGITS[jiao] + "角"
    elif fen:
        text += "零"
    if fen:
        text += DIGITS[fen] + "分"
    return text


RECEIPT_ITEMS = [("美式咖啡（大杯）", 2, 18.00), ("全麦三明治", 1, 16.50), ("矿泉水 550ml", 3, 2.50),
                 ("牛角面包", 2, 9.00)]


def receipt(fonts):
    width, height = 80 * MM, 200 * MM
    page = Page(fonts, width, height)
    left, right, mid = 12, width - 12, width / 2
    page.text(mid, 34, "星河便利店", size=15, bold=True, align="center")
    page.text(mid, 50, "张江旗舰店 · 021-5555 0199", size=7.5, color=(0.35, 0.35, 0.35), align="center")
    page.line(left, 60, right, 60, dash=(2, 2), color=(0.3, 0.3, 0.3))
    for i, (label, value) in enumerate((("单号", "R20240518-0186"), ("时间", "2024-05-18 14:32"),
                                        ("收银员", "008 陈静"), ("终端", "POS-02"))):
        page.text(left, 76 + i * 13, label, size=8)
        page.text(right, 76 + i * 13, value, size=8, align="right")
    y = 76 + 4 * 13 + 2
    page.line(left, y, right, y, dash=(2, 2), color=(0.3, 0.3, 0.3))
    y += 14
    page.text(left, y, "商品", size=8, bold=True)
    page.text(right - 60, y, "数量", size=8, bold=True, align="right")
    page.text(right, y, "金额", size=8, bold=True, align="right")
    total = 0.0
    for name, qty, price in RECEIPT_ITEMS:
        y += 15
        amount = qty * price
        total += amount
        page.text(left, y, name, size=8)
        page.text(right - 60, y, f"× {qty}", size=8, align="right")
        page.text(right, y, money(amount), size=8, align="right")
        y += 11
        page.text(left + 6, y, f"单价 {money(price)}", size=6.5, color=(0.45, 0.45, 0.45))
    y += 10
    page.line(left, y, right, y, dash=(2, 2), color=(0.3, 0.3, 0.3))
    paid = 100.0
    for label, value, bold in (("合计", money(total), True), ("会员优惠", "-" + money(5), False),
                               ("应付", money(total - 5), True), ("现金实收", money(paid), False),
                               ("找零", money(paid - total + 5), False)):
        y += 15
        page.text(left, y, label, size=9 if bold else 8, bold=bold)
        page.text(right, y, value, size=9 if bold else 8, bold=bold, align="right")
    y += 10
    page.line(left, y, right, y, dash=(2, 2), color=(0.3, 0.3, 0.3))
    y += 18
    page.text(mid, y, "会员积分 +77，当前积分 1,286", size=7.5, align="center")
    y += 14
    page.text(mid, y, "凭小票 7 日内可开具发票", size=7.5, align="center")
    # A decorative bar pattern standing in for the order's barcode.
    y += 14
    bars = "1101001000010110111001011100110100100011101101000110101100100111010011"
    bar_w = (right - left - 20) / len(bars)
    for i, bit in enumerate(bars):
        if bit == "1":
            page.rect(left + 10 + i * bar_w, y, bar_w, 34, fill=(0, 0, 0))
    y += 46
    page.text(mid, y, "R20240518-0186", size=7, align="center")
    page.text(mid, height - 26, "谢谢惠顾，欢迎再次光临！", size=9, bold=True, align="center")
    return page


def main():
    out_dir = sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "site", "samples")
    os.makedirs(out_dir, exist_ok=True)
    for name, build, title in (("invoice-a4.pdf", invoice, "销售发票 MV-2024-000186"),
                               ("receipt-80x200.pdf", receipt, "星河便利店小票 R20240518-0186")):
        fonts = Fonts()
        page = build(fonts)
        path = os.path.join(out_dir, name)
        write_pdf(path, fonts, page, title)
        print(f"wrote {path} ({os.path.getsize(path)} bytes)")


if __name__ == "__main__":
    main()
