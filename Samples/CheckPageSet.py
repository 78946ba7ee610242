#!/usr/bin/env python3
"""Checks the demo installer's page set as the build staged it.

    CheckPageSet.py pages STAGED_DATA      every page file is well-formed XML in the page vocabulary,
                                          names only files and symbols the set has, the set holds the
                                          files the installer opens by name, and it uses
                                          every element and attribute of the vocabulary somewhere
    CheckPageSet.py art STAGED_DATA       drawing the art again gives the same bytes as the build's, and
                                          the pictures have the forms the pages rely on

Exits 1 with one line per problem.
"""
import filecmp
import os
import re
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ElementTree

HERE = os.path.dirname(os.path.abspath(__file__))
PAGES = "InstallCD/ASHK/Global/Unpack"
TABLES = "InstallCD/ALL"

WIDGET_ELEMENTS = {
    "launch_app_and_quit", "launch_app_bootstrap_and_quit", "launch_app_and_wait", "begin_install",
    "choose_folder", "browse_folder", "show_eula", "show_eula2", "static_text", "text_entry", "vsync", "panel",
    "file_link", "page_link", "url_link", "login_button", "radio_button", "check_box", "exit_button",
    "progress_bar", "progress_text", "percent_text", "progress_bar_replacement", "progress_text_replacement",
    "percent_text_replacement", "cancel_install", "sound_play", "sound_stop", "slideshow", "slide", "next_slide",
    "prev_slide", "slide_text", "installing_text", "system_button", "xofn_text", "movie", "path_label",
}
WIDGET_ATTRIBUTES = {
    "label", "size", "data", "options", "position", "start_position", "end_position", "duration", "viewport",
    "text_depress", "text_offset", "hotkey", "escape", "font", "color", "color_over", "color_down", "image",
    "image_over", "image_down", "image2", "image_over2", "image_down2", "image_disabled", "image_onload",
    "image_selected", "image_progress", "next_page", "fade", "align", "cursor_mac", "cursor_win",
    "native_control_size", "password_field", "bound_symbol", "mouse_over", "mouse_down", "file", "file_optional",
    "fadein_delay", "fadeout_delay", "loop", "loop_slide", "loop_slideshow", "random", "start_volume", "volume",
    "end_volume", "fadein_duration", "fadeout_duration", "vsyncpause", "fade_loop", "conflict_wait",
    "slide_pacing", "image_text", "image_selected_over", "image_conditional", "downloadAlpha", "maxPixelWidth",
    "play_global", "command", "clip", "redirectAfterInstall", "drop_shadow",
}
CONDITION_ATTRIBUTES = {"true_condition", "false_condition"} | {
    f"{kind}_{sense}_condition{digit}" for kind in ("or", "and") for sense in ("true", "false")
    for digit in [""] + [str(d) for d in range(1, 10)]}
OTHER_ELEMENTS = {
    "page": {"backdrop", "font", "title", "color", "color_over", "color_down", "redirect", "cursor_mac", "cursor_win"},
    "overlay": {"page", "position"},
    "launch_app_on_page_load": {"regpath", "data", "args", "delay", "quitdelay", "quit"},
    "install_on_page_load": {"data", "next_page"},
    "page_redirect_on_page_load": {"page"},
    "mask": {"image", "hitvalue", "sysmenu_position", "icon_region", "titlebar_region"},
    "preload": {"file"},
    "set_condition": {"name"},
    "set_one_time_condition": {"name"},
    "conditions_reset": set(),
    "if": CONDITION_ATTRIBUTES,
    "then": set(),
    "else": set(),
}
VOCABULARY = {**{name: WIDGET_ATTRIBUTES for name in WIDGET_ELEMENTS}, **OTHER_ELEMENTS}

# Attributes whose value names a file of the installer data, by element (None: every element).
FILE_ATTRIBUTES = {
    None: {"image", "image_over", "image_down", "image2", "image_over2", "image_down2", "image_disabled",
           "image_onload", "image_selected", "image_progress", "image_text", "image_selected_over",
           "image_conditional", "mouse_over", "mouse_down", "font", "cursor_win", "file", "file_optional",
           "backdrop", "next_page", "redirect"},
    "overlay": {"page"}, "page_redirect_on_page_load": {"page"}, "preload": {"file"},
    "page_link": {"data"}, "file_link": {"data"}, "install_on_page_load": {"next_page"},
}
# Attributes whose value is shown or expanded; raw ones are used as written.
RAW_ATTRIBUTES = {"redirect", "page", "regpath", "args", "delay", "quitdelay", "quit", "bound_symbol", "command",
                  "clip", "redirectAfterInstall", "hitvalue", "sysmenu_position", "icon_region", "titlebar_region",
                  "name", "cursor_mac"}
# Symbols that the installer itself sets while it prepares a page.
RUN_TIME_SYMBOLS = {"InstallTargetPath", "OriginalInstallPath", "EstimatedDiskSpace", "IncompleteReason"}
# The data files the installer opens by name: its pages, the licence and the sounds of the page actions.
FILES_OPENED_BY_NAME = [
    "InstallerChecking.xml", "InstallerPage.xml", "InstallerReplaced.xml", "InstallerCheckingError.xml",
    "LangSelection.xml", "MainPage.xml", "InstallerInfo.xml", "FindInstall.xml", "Installed.xml",
    "Installing.xml", "InstallCompletePage.xml", "EULA.html", "Audio/Hover.wav", "Audio/PageLink.wav",
    "Audio/ExternalLink.wav", "Audio/Eula.wav", "Audio/BeginInstall.wav", "Audio/InstallFailed.wav",
    "Audio/DiscSwap.wav",
]


def symbol_names(path):
    """The names a symbol table file defines: the first word of each line that is no comment or tag."""
    names = set()
    with open(path, encoding="utf-8") as table:
        for line in table:
            line = line.strip()
            if line and not line.startswith(("#", "<")):
                names.add(line.split(None, 1)[0])
    return names


def data_file_exists(pages, name):
    # The installer data keeps its .wav sounds as Ogg Vorbis.
    name = name.replace("\\", "/")
    return any(os.path.isfile(os.path.join(pages, candidate))
               for candidate in (name, re.sub(r"\.wav$", ".ogg", name, flags=re.IGNORECASE)))


def check_pages(staged):
    pages = os.path.join(staged, PAGES)
    symbols = RUN_TIME_SYMBOLS.union(*(symbol_names(os.path.join(staged, TABLES, table))
                                       for table in ("PageLocalization.xml", "PageVisuals.xml", "Localization.xml")))
    problems = []
    used_elements, used_attributes = set(), set()
    page_files = sorted(name for name in os.listdir(pages) if name.endswith(".xml"))
    for name in FILES_OPENED_BY_NAME:
        if not data_file_exists(pages, name):
            problems.append(f"{name}: the installer opens this file, but the set has none")
    for page in page_files:
        try:
            root = ElementTree.parse(os.path.join(pages, page)).getroot()
        except ElementTree.ParseError as error:
            problems.append(f"{page}: not well-formed: {error}")
            continue
        for element in root.iter():
            where = f"{page}: <{element.tag}>"
            if element.tag not in VOCABULARY:
                problems.append(f"{where} is no page element")
                continue
            if (element.text or "").strip():
                problems.append(f"{where} holds text, which pages ignore")
            used_elements.add(element.tag)
            for attribute, value in element.attrib.items():
                if attribute not in VOCABULARY[element.tag]:
                    problems.append(f"{where} has no attribute {attribute}")
                    continue
                used_attributes.add(attribute if element.tag in WIDGET_ELEMENTS else f"{element.tag}.{attribute}")
                names_file = attribute in FILE_ATTRIBUTES[None] or attribute in FILE_ATTRIBUTES.get(element.tag, ())
                if names_file and not data_file_exists(pages, value):
                    problems.append(f"{where} {attribute}=\"{value}\" names no file of the set")
                if attribute not in RAW_ATTRIBUTES:
                    for symbol in re.findall(r"\{([^{}]*)\}", value):
                        if symbol not in symbols:
                            problems.append(f"{where} {attribute} uses the undefined symbol {{{symbol}}}")
    for missing in sorted(VOCABULARY.keys() - used_elements):
        problems.append(f"no page uses the element {missing}")
    for missing in sorted(WIDGET_ATTRIBUTES - used_attributes):
        problems.append(f"no widget uses the attribute {missing}")
    for element, attributes in OTHER_ELEMENTS.items():
        if element == "if":
            continue
        for missing in sorted(attributes - {a.split(".", 1)[1] for a in used_attributes if a.startswith(element + ".")}):
            problems.append(f"no {element} element uses the attribute {missing}")
    return problems


def identify(path, form):
    return subprocess.run(["identify", "-format", form, path], check=True, capture_output=True, text=True).stdout


def pixel(path, x, y):
    command = ["convert-im6.q16", path, "-format", f"%[hex:p{{{x},{y}}}]", "info:"]
    return subprocess.run(command, check=True, capture_output=True, text=True).stdout.strip().lower()


def check_art(staged):
    pages = os.path.join(staged, PAGES)
    problems = []
    with tempfile.TemporaryDirectory() as again:
        subprocess.run([sys.executable, os.path.join(HERE, "MakeInstallerArt.py"), again], check=True)
        for folder, _, files in os.walk(again):
            for name in files:
                fresh = os.path.join(folder, name)
                built = os.path.join(pages, os.path.relpath(fresh, again))
                if not os.path.isfile(built) or not filecmp.cmp(fresh, built, shallow=False):
                    problems.append(f"{os.path.relpath(fresh, again)}: drawn again it differs from the build's")
    images = os.path.join(pages, "Images")
    for name in sorted(os.listdir(images)):
        path = os.path.join(images, name)
        if name.endswith("Backdrop.jpg") and identify(path, "%m %wx%h") != "JPEG 800x600":
            problems.append(f"{name}: a backdrop is an 800x600 JPEG")
        if name.endswith(".png") and "a" not in identify(path, "%[channels]"):
            problems.append(f"{name}: page pictures are PNG32, with alpha")
    if identify(os.path.join(images, "Spinner.mng"), "%m\n").split() != ["MNG"] * 8:
        problems.append("Spinner.mng: the spinner is an MNG of eight frames")
    # The Header overlay's hitvalue ffff00ff: an opaque magenta caption, and none of it below the strip.
    mask = os.path.join(images, "Mask.png")
    expected = {(10, 10): "ff00ffff", (699, 43): "ff00ffff", (700, 10): "000000ff", (10, 44): "000000ff"}
    for (x, y), colour in expected.items():
        if pixel(mask, x, y) != colour:
            problems.append(f"Mask.png: pixel {x},{y} is {pixel(mask, x, y)}, not {colour}")
    return problems


def main():
    mode, staged = sys.argv[1], sys.argv[2]
    problems = {"pages": check_pages, "art": check_art}[mode](staged)
    for problem in problems:
        print(problem)
    sys.exit(1 if problems else 0)


if __name__ == "__main__":
    main()
