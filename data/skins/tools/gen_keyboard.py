#!/usr/bin/env python3
"""Writes the default skin's soft keyboard layout (window_virtualkeyboard.xml).

The keyboard has many keys of few kinds; this script keeps their rows in one
table. Run it after changing the table and commit its output.
Usage: gen_keyboard.py <skin folder>
"""
import sys

W, KEY_H, ROW_GAP = 960, 52, 6

LETTER_ROWS = ["QWERTYUIOP", "ASDFGHJKL", "ZXCVBNM"]


def key(name, text, code, width=None, style="key", extra=""):
    w = f' width="{width}"' if width else ""
    return (f'<ButtonKey name="{name}" style="{style}" text="{text}" '
            f'enginecode="{code}"{w}{extra}/>')


def row(keys, pad=0):
    inner = "\n        ".join(keys)
    return (f'      <HorizontalLayout height="{KEY_H}" childpadding="6" '
            f'padding="{pad},0,{pad},{ROW_GAP}">\n        {inner}\n      </HorizontalLayout>')


INNER = W - 16          # page inset 8 on each side
GAP = 6
LETTER_W = (INNER - 9 * GAP) // 10
WIDE_W = (INNER - 7 * LETTER_W - 8 * GAP) // 2
SHIFT = ('<Option name="{}" width="{}" normalimage="img/virtualkeyboard/key_shift.png" '
         'selectedimage="img/virtualkeyboard/key_shift_on.png"/>')
BACKSPACE = (' normalimage="img/virtualkeyboard/key_backspace.png"'
             ' pushedimage="img/virtualkeyboard/key_backspace_pushed.png"')
ENTER = (' normalimage="img/virtualkeyboard/key_enter.png"'
         ' pushedimage="img/virtualkeyboard/key_enter_pushed.png"')


def letter_rows(lower, prefix):
    rows = []
    for i, letters in enumerate(LETTER_ROWS):
        keys = [key(f"{prefix}{c.lower()}", c.lower() if lower else c, f"{ord(c):X}", LETTER_W)
                for c in letters]
        if i == 2:
            keys.insert(0, SHIFT.format("opt_en26_shift" if prefix == "en_" else
                                        "opt_multi_shift", WIDE_W))
            keys.append(key(f"{prefix}backspace", "", "8", WIDE_W, "funckey", BACKSPACE))
        pad = (INNER - 9 * LETTER_W - 8 * GAP) // 2 if i == 1 else 0
        rows.append(row(keys, pad))
    if prefix == "en_":
        space_w = INNER - 90 - 3 * 80 - 160 - 5 * GAP
        rows.append(row([
            key("en_num", "123", "0", 90, "funckey",
                ' bindtabindex="3" bindtablayoutname="tab_keyboard"'),
            '<Option name="opt_multi_ctrl" width="80" style="funckey" text="Ctrl"/>',
            '<Option name="opt_multi_menu" width="80" style="funckey" text="Alt"/>',
            key("en_space", "space", "20", space_w),
            '<Option name="opt_multi_caps" width="80" style="funckey" text="Caps"/>',
            key("en_enter", "", "D", 160, "enterkey", ENTER),
        ]))
        return rows
    space_w = INNER - 110 - 80 - 80 - 160 - 4 * GAP
    rows.append(row([
        key(f"{prefix}num", "123", "0", 110, "funckey",
            ' bindtabindex="3" bindtablayoutname="tab_keyboard"'),
        key(f"{prefix}comma", "，" if prefix == "py_" else ",", "BC", 80, "funckey"),
        key(f"{prefix}space", "空格" if prefix == "py_" else "space", "20", space_w, "key",
            ' normalimage="img/virtualkeyboard/key_space.png"'
            ' pushedimage="img/virtualkeyboard/key_space_pushed.png"'),
        key(f"{prefix}period", "。" if prefix == "py_" else ".", "BE", 80, "funckey"),
        key(f"{prefix}enter", "", "D", 160, "enterkey", ENTER),
    ]))
    return rows


WORD_KEYS = """
          <Option name="opt_word" width="64" height="36" style="funckey" text="单词"/>
          <Button name="btn_english" width="64" height="36" style="funckey" text="EN"/>"""


def toolbar(english=False):
    word = WORD_KEYS if english else ""
    return f"""      <TabLayout name="tab_toolbar" height="44" selectedid="0">
        <HorizontalLayout name="toolbar" inset="8,4,8,4" childpadding="6">
          <Button name="btn_menu" width="72" height="36" style="funckey">
            <Label name="menu_text" float="true" pos="0,0,72,36" text="中文" align="center" font="small"/>
          </Button>
          <Control/>
          <Button name="btn_switch" width="72" height="36" style="funckey" text="输入方式"/>{word}
          <Option name="voice_switch" width="36" height="36" normalimage="img/status/voice.png"/>
          <Button name="btn_hide" width="36" height="36" normalimage="img/virtualkeyboard/icon_hide.png"/>
        </HorizontalLayout>
        <HorizontalLayout name="candbar" inset="4,2,4,2">
          <Button name="btn_close_cand_left" width="36" height="36" padding="0,2,4,0" visible="false" normalimage="img/virtualkeyboard/icon_close.png"/>
          <HorizontalLayout name="cand" slider="true" childpadding="4"/>
          <Button name="btn_morecand_show" width="36" height="36" padding="4,2,0,0" normalimage="img/virtualkeyboard/icon_more.png"/>
          <Button name="btn_close_cand" width="36" height="36" padding="4,2,0,0" visible="false" normalimage="img/virtualkeyboard/icon_close.png"/>
        </HorizontalLayout>
      </TabLayout>"""


# The language list of a keyboard page.
PAGE_POPUPS = """
      <List name="list_menu" float="true" visible="false" pos="8,44,160,200" bkcolor="#FFFFFFFF" bordersize="1" bordercolor="#FFD0D6DE"/>"""


def page(name, body, userdata="", english=False):
    ud = f' userdata="{userdata}"' if userdata else ""
    return (f'    <VerticalLayout name="{name}" inset="8,0,8,4"{ud}>\n{toolbar(english)}\n'
            + "\n".join(body) + PAGE_POPUPS + "\n    </VerticalLayout>")


def nine_key_page():
    labels = [("1", "，。？！", "31"), ("2", "ABC", "32"), ("3", "DEF", "33"),
              ("4", "GHI", "34"), ("5", "JKL", "35"), ("6", "MNO", "36"),
              ("7", "PQRS", "37"), ("8", "TUV", "38"), ("9", "WXYZ", "39")]
    pinyins = "\n".join(f'            <Option name="py{i}" style="pinyin_item"/>'
                        for i in range(6))
    grid = []
    for r in range(3):
        keys = [key(f"t9_{labels[r * 3 + c][0]}", labels[r * 3 + c][1], labels[r * 3 + c][2])
                for c in range(3)]
        grid.append(row(keys))
    grid.append(row([key("t9_sym", "符", "0", None, "funckey"),
                     key("t9_0", "0", "30"),
                     key("t9_space", "空格", "20", None, "funckey")]))
    side = f"""      <HorizontalLayout>
        <TabLayout name="tab_pinyinlist" width="140" selectedid="0" padding="0,0,6,0">
          <Control/>
          <VerticalLayout name="pinyinlist" slider="true">
{pinyins}
          </VerticalLayout>
        </TabLayout>
        <VerticalLayout>
{chr(10).join(grid)}
        </VerticalLayout>
        <VerticalLayout width="140" padding="6,0,0,0" childpadding="{ROW_GAP}">
          {key("t9_backspace", "删除", "8", None, "funckey", ' height="' + str(KEY_H) + '"')}
          {key("t9_enter", "换行", "D", None, "enterkey")}
        </VerticalLayout>
      </HorizontalLayout>"""
    return page("9key", [side])


def number_page():
    rows = []
    for digits in ["123", "456", "789"]:
        rows.append(row([key(f"num_{d}", d, f"{ord(d):X}") for d in digits]))
    rows.append(row([key("num_back", "返回", "0", None, "funckey",
                         ' bindtabindex="0" bindtablayoutname="tab_keyboard"'),
                     key("num_0", "0", "30"),
                     key("num_backspace", "删除", "8", None, "funckey")]))
    return page("shuzi", rows)


# The symbols pages: each symbol key commits its text.
COMMON_SYMBOLS = ("，。？！、；：“”‘’（）《》【】「」『』…—～·￥％＃＠＆＊＋－＝／＼"
                  "｜＜＞→←↑↓√×÷°℃①②③")
ASCII_SYMBOLS = ",.?!;:'\"()[]{}<>@#$%^&*_-+=/\\|~`"


def xml_text(ch):
    return {"&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;"}.get(ch, ch)


# The symbols area below the two 44 px bars is 188 px high: four rows of 43
# with a 4 px gap fill it, and a page turn (the area's height) moves by
# exactly four rows.
SYMBOL_H = 43


def symbol_keys(prefix, chars):
    return "\n".join(f'          <Symbol name="sym_{prefix}_{i}" text="{xml_text(c)}" '
                     f'height="{SYMBOL_H}"/>' for i, c in enumerate(chars))


def symbol_page():
    body = f"""      <HorizontalLayout height="44" childpadding="6">
        <HorizontalLayout name="opt_symbols_page" childpadding="4">
          <Option name="sym_common" style="sym_tab" text="常用" group="symtab" selected="true" bindtabindex="0" bindtablayoutname="tab_symbols_page"/>
          <Option name="sym_punct" style="sym_tab" text="标点" group="symtab" bindtabindex="1" bindtablayoutname="tab_symbols_page"/>
        </HorizontalLayout>
        <Option name="btn_sym_lock" style="funckey" width="70" text="锁定"/>
        <Button name="btn_sym_pageup" style="funckey" width="60" text="上页"/>
        <Button name="btn_sym_pagedown" style="funckey" width="60" text="下页"/>
        <Button name="btn_back" style="funckey" width="70" text="返回"/>
      </HorizontalLayout>
      <TabLayout name="tab_symbols_page" selectedid="0">
        <TileLayout name="常用" columns="10" childpadding="4">
{symbol_keys("common", COMMON_SYMBOLS)}
        </TileLayout>
        <TileLayout name="标点" columns="10" childpadding="4">
{symbol_keys("punct", ASCII_SYMBOLS)}
        </TileLayout>
      </TabLayout>"""
    return page("page_symbols", [body], "KeyInputNotChangePage")


def more_cand_page():
    return """    <VerticalLayout name="page_morecand" inset="8,4,8,4">
      <HorizontalLayout height="44" childpadding="6">
        <Control/>
        <Button name="btn_more_cand_pageup" width="64" style="funckey" text="上页"/>
        <Button name="btn_more_cand_pagedown" width="64" style="funckey" text="下页"/>
        <Button name="btn_morecand_hide" width="64" style="funckey" text="收起"/>
      </HorizontalLayout>
      <TileLayout name="morecand" columns="6" rows="4" slider="true" childpadding="4"/>
    </VerticalLayout>"""


def switch_page():
    """The page of the mode switch buttons, opened and closed by btn_switch."""
    return """    <VerticalLayout name="keyboardSwitch" inset="8,4,8,4">
      <HorizontalLayout height="44" childpadding="6">
        <Label text="输入方式" width="200" font="status" textcolor="#FF5F6B7A" textpadding="8,0,0,0"/>
        <Control/>
        <Button name="btn_switch" width="72" height="36" style="funckey" text="返回"/>
      </HorizontalLayout>
      <HorizontalLayout childpadding="6">
        <Button name="btn_switch_left" width="28" height="36" normalimage="img/virtualkeyboard/icon_left.png"/>
        <TileLayout name="container_switchbtn" columns="6" childpadding="4"/>
        <Button name="btn_switch_right" width="28" height="36" normalimage="img/virtualkeyboard/icon_right.png"/>
      </HorizontalLayout>
    </VerticalLayout>"""


def hand_page():
    return page("handinputHalf", ["""      <HorizontalLayout>
        <Handinput name="handinput_panel" bkcolor="#FFFFFFFF"/>
        <VerticalLayout width="140" padding="6,0,0,0" childpadding="6">
          <Button name="btn_hand_set" style="funckey" height="52" text="设置"/>
        </VerticalLayout>
      </HorizontalLayout>"""])


def main():
    folder = sys.argv[1]
    pages = [page("26keyZhong", letter_rows(True, "py_")),
             page("26keyEnglish", letter_rows(False, "en_"), english=True),
             nine_key_page(), number_page(), symbol_page(), more_cand_page(), hand_page(),
             switch_page()]
    height = 44 + 4 * (KEY_H + ROW_GAP) + 4
    xml = f"""<?xml version="1.0" encoding="UTF-8"?>
<!-- Written by data/skins/tools/gen_keyboard.py: edit the script, not this file. -->
<Window size="{W},{height}" roundcorner="10,10">
  <VerticalLayout name="root" bkcolor="#FFE8ECF1">
    <HorizontalLayout name="composition_box" height="32" visible="false" inset="12,0,12,0" bkcolor="#FFF7F9FB">
      <Label name="composition" font="comp" textcolor="#FF333A44"/>
    </HorizontalLayout>
  <KbdTabLayout name="tab_keyboard" selectedid="0" saveid="0,1,2" homepageid="0,1,2">
{chr(10).join(pages)}
  </KbdTabLayout>
    <HorizontalLayout name="toast_word" float="true" visible="false" width="120" height="36" bkcolor="#E0333A44" borderround="8,8">
      <Label name="toast_word_text" align="center" font="small" textcolor="#FFFFFFFF"/>
    </HorizontalLayout>
    <TabLayout name="page_rare_tip" float="true" visible="false" pos="0,0,960,40" bkcolor="#FFFFF7E0">
      <Label name="rare_tip_text" text="生僻字" font="small" textpadding="12,0,12,0"/>
    </TabLayout>
    <List name="list_menu_mode" float="true" visible="false" pos="700,44,950,200" bkcolor="#FFFFFFFF" bordersize="1" bordercolor="#FFD0D6DE">
      <ListLabelElement name="voice_mode_0" text="普通话" height="36" textpadding="12,0,0,0"/>
    </List>
    <Button name="btn_menu_voice_mode" float="true" visible="false" pos="0,0,0,0"/>
    <Toast name="toast" float="true" visible="false"/>
    <Label name="error_tip" float="true" visible="false" pos="300,44,660,76" text="切换失败" align="center" font="small" bkcolor="#E0333A44" textcolor="#FFFFFFFF"/>
  </VerticalLayout>
</Window>
"""
    with open(f"{folder}/window_virtualkeyboard.xml", "w", encoding="utf-8") as out:
        out.write(xml)


if __name__ == "__main__":
    main()
