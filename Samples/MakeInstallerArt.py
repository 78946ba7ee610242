#!/usr/bin/env python3
"""Draws the demo installer's pictures, cursor, icon and sounds into a folder of its installer data, or
the game's icon (the installer's emblem as a PNG) for the game's files.

    MakeInstallerArt.py OUTPUT_DIR
    MakeInstallerArt.py --game-icon OUTPUT.png

Everything is drawn from the commands below with fixed seeds and without time stamps or other metadata,
so two builds give the same bytes: 800x600 JPEG backgrounds, PNG32 button state sets, the window mask
(lossless, its caption strip in the exact hit colour the Header overlay names), JPEG and PNG slides with
their captions, an MNG spinner, the page cursor (.cur), the installer's icon (.ico of 48, 32 and 16 pixels)
and the page sounds (Ogg Vorbis, as the installer
data keeps its .wav sounds).
"""
import math
import os
import struct
import subprocess
import sys
import tempfile

CONVERT = "convert-im6.q16"
FONTS = "/usr/share/fonts/truetype/dejavu/"
SERIF_BOLD = FONTS + "DejaVuSerif-Bold.ttf"
SANS_BOLD = FONTS + "DejaVuSans-Bold.ttf"

# The palette: ash black, ember orange, bronze trim, parchment text.
ASH = "#0c0806"
BRONZE = "#b98a4a"
BRONZE_LIGHT = "#e0b56e"
BRONZE_DARK = "#5c4024"
PARCHMENT = "#e8c58a"

# The mask's caption colour, as the Header overlay's hitvalue gives it (alpha first).
CAPTION_HIT = "#ff00ff"

# Metadata that would change from run to run or between machines stays out of every file.
PNG_FLAGS = ["-define", "png:exclude-chunk=date,time,tIME,zTXt,tEXt,iTXt", "-define", "png:compression-level=9"]
JPEG_FLAGS = ["-quality", "90", "-sampling-factor", "2x2", "-interlace", "none"]


def magick(output, *arguments):
    """Runs ImageMagick on the arguments into `output`; PNG pictures are always written with alpha."""
    flags = JPEG_FLAGS if output.endswith(".jpg") else PNG_FLAGS if output.endswith(".png") else []
    target = "PNG32:" + output if output.endswith(".png") else output
    subprocess.run([CONVERT, *arguments, "-strip", *flags, target], check=True)


# The ember sky shared by every backdrop: a dusk gradient with a seeded cloud texture.
SKY = ["-size", "800x600", "gradient:#15100e-#5a2612",
       "(", "-size", "800x600", "-seed", "31", "plasma:grey50-grey50", "-colorspace", "Gray",
       "-blur", "0x3", "-level", "30%,70%", ")", "-compose", "softlight", "-composite"]


KEEP = ("polygon 0,600 0,470 90,430 160,455 230,400 300,440 330,380 350,380 350,330 370,330 370,300 "
        "385,285 400,300 400,330 420,330 420,380 440,380 470,430 560,410 640,450 720,420 800,445 800,600")
EMBERS = " ".join(f"circle {x},{y} {x + 1},{y}" for x, y in
                  [(120, 300), (240, 220), (520, 260), (610, 180), (700, 330), (455, 150), (80, 200),
                   (330, 250), (660, 250), (180, 360), (560, 120), (290, 170)])
HEADER = ["-fill", "#0c0806e6", "-draw", "rectangle 0,0 800,44", "-fill", BRONZE, "-draw", "rectangle 0,44 800,46",
          "-font", SERIF_BOLD, "-pointsize", "22", "-fill", PARCHMENT, "-annotate", "+16+31", "ASHFALL KEEP"]


def panel(top, bottom):
    return ["-fill", "#120c0ac0", "-stroke", BRONZE_DARK, "-strokewidth", "2",
            "-draw", f"roundrectangle 40,{top} 760,{bottom} 14,14", "-stroke", "none"]


def backdrops(out):
    scenery = ["-fill", "#070505", "-draw", KEEP, "-fill", "#ffb060", "-draw", EMBERS]
    # The main page: the keep at dusk, the game's name large above it.
    magick(f"{out}/Images/MainBackdrop.jpg", *SKY, *scenery, *HEADER,
           "-font", SERIF_BOLD, "-pointsize", "64", "-fill", "#00000080", "-annotate", "+83+163", "ASHFALL KEEP",
           "-fill", PARCHMENT, "-annotate", "+80+160", "ASHFALL KEEP",
           "-font", SANS_BOLD, "-pointsize", "16", "-fill", BRONZE_LIGHT, "-annotate", "+84+192",
           "THE EMBERS REMEMBER")
    # The pages that talk to the player: one framed panel over the darkened scenery.
    magick(f"{out}/Images/PanelBackdrop.jpg", *SKY, *scenery, *HEADER, *panel(70, 560))
    # The install page: a smaller panel below the slideshow's frame.
    magick(f"{out}/Images/InstallBackdrop.jpg", *SKY, *scenery, *HEADER,
           "-fill", "#000000", "-stroke", BRONZE, "-strokewidth", "3", "-draw", "rectangle 178,68 622,320",
           "-stroke", "none", *panel(340, 570))


def rounded(width, height, radius):
    """Cuts the current picture to a rounded rectangle of its size."""
    return ["(", "-size", f"{width}x{height}", "xc:black", "-fill", "white",
            "-draw", f"roundrectangle 0,0 {width - 1},{height - 1} {radius},{radius}", ")",
            "-alpha", "off", "-compose", "copyopacity", "-composite", "-compose", "over"]


def button_set(out, name, size, radius):
    """Normal, hovered, pressed, disabled and glowing (shown on load) states of one bronze plate."""
    width, height = size
    states = {
        "": ("#6a4826", "#3a2614", BRONZE),
        "Over": ("#9a6a36", "#5a3a1c", BRONZE_LIGHT),
        "Down": ("#3a2614", "#5a3c20", BRONZE_DARK),
        "Disabled": ("#403a36", "#2a2624", "#5a5450"),
        "Glow": ("#b0743a", "#6a4422", "#ffd890"),
    }
    for state, (top, bottom, rim) in states.items():
        magick(f"{out}/Images/{name}{state}.png",
               "-size", f"{width}x{height}", f"gradient:{top}-{bottom}", *rounded(width, height, radius),
               "-fill", "none", "-stroke", rim, "-strokewidth", "2",
               "-draw", f"roundrectangle 1,1 {width - 2},{height - 2} {radius},{radius}")


def glyph_set(out, name, draw):
    """A 24x24 system button: a dark disc with a bronze glyph, brighter when hovered, sunk when pressed."""
    looks = {"": ("#1a120c", BRONZE), "Over": ("#3a2614", "#ffd890"), "Down": ("#000000", BRONZE_DARK)}
    for state, (disc, ink) in looks.items():
        magick(f"{out}/Images/{name}{state}.png", "-size", "24x24", "xc:none",
               "-fill", disc, "-stroke", BRONZE_DARK, "-strokewidth", "1", "-draw", "circle 11.5,11.5 11.5,1",
               "-fill", "none", "-stroke", ink, "-strokewidth", "2", "-draw", draw)


def system_buttons(out):
    glyph_set(out, "Minimize", "line 7,15 17,15")
    glyph_set(out, "Close", "line 8,8 16,16 line 16,8 8,16")
    speaker = "polygon 6,10 9,10 13,6 13,18 9,14 6,14"
    glyph_set(out, "Sound", speaker + " arc 11,7 19,17 -60,60")
    glyph_set(out, "SoundOff", speaker + " line 15,9 20,15 line 20,9 15,15")


def choice_sets(out):
    """Radio discs and check boxes: empty, hovered, chosen, chosen and hovered."""
    for state, (rim, mark) in {"": (BRONZE_DARK, None), "Over": (BRONZE_LIGHT, None),
                               "Selected": (BRONZE, PARCHMENT), "SelectedOver": (BRONZE_LIGHT, "#ffffff")}.items():
        radio_mark = ["-fill", mark, "-stroke", "none", "-draw", "circle 10,10 10,5"] if mark else []
        magick(f"{out}/Images/Radio{state}.png", "-size", "21x21", "xc:none",
               "-fill", "#1a120c", "-stroke", rim, "-strokewidth", "2", "-draw", "circle 10,10 10,1", *radio_mark)
        tick = ["-fill", "none", "-stroke", mark, "-strokewidth", "3", "-draw", "polyline 5,11 9,15 16,5"] if mark else []
        magick(f"{out}/Images/Check{state}.png", "-size", "21x21", "xc:none",
               "-fill", "#1a120c", "-stroke", rim, "-strokewidth", "2", "-draw", "roundrectangle 1,1 19,19 3,3", *tick)


def progress(out):
    magick(f"{out}/Images/ProgressTrack.png", "-size", "480x18", "xc:none", "-fill", "#1a120c",
           "-stroke", BRONZE_DARK, "-strokewidth", "2", "-draw", "roundrectangle 1,1 478,16 8,8")
    magick(f"{out}/Images/ProgressFill.png", "-size", "480x18", "gradient:#ffb060-#a0401a", *rounded(480, 18, 8))


def slides(out):
    """Three scenes of the game for the install slideshow (JPEG and PNG), each with a caption strip."""
    scenes = [
        ("Slide1.jpg", "gradient:#2a3a5a-#c86a2a", "polygon 0,248 0,170 80,140 140,160 220,110 300,150 440,120 440,248",
         "#100a08", "The beacon of the old keep still burns."),
        ("Slide2.png", "gradient:#0a1a12-#3a6a3a", "polygon 0,248 60,90 110,248 polygon 150,248 230,60 310,248 "
         "polygon 300,248 370,110 440,248", "#06100a", "Beyond the walls the ashwood waits."),
        ("Slide3.jpg", "gradient:#1a0a1a-#6a2a4a", "rectangle 170,90 270,248 polygon 160,90 220,40 280,90",
         "#0a0608", "Hold the tower until the dawn comes."),
    ]
    for index, (name, sky_gradient, shapes, ink, caption) in enumerate(scenes, 1):
        picture = ["-size", "440x248", sky_gradient, "-fill", ink, "-draw", shapes,
                   "-fill", "#ffd08040", "-draw", "circle 360,60 360,30", "-fill", "#ffe0a0", "-draw",
                   "circle 360,60 360,44"]
        target = f"{out}/Images/{name}"
        magick(target, *picture)
        magick(f"{out}/Images/Caption{index}.png", "-size", "440x30", "xc:#000000a0",
               "-font", SANS_BOLD, "-pointsize", "15", "-fill", PARCHMENT, "-gravity", "center",
               "-annotate", "+0+0", caption)


def arrows(out):
    for name, points in {"SlidePrev": "20,6 8,16 20,26", "SlideNext": "12,6 24,16 12,26"}.items():
        for state, ink in {"": BRONZE, "Over": "#ffd890"}.items():
            magick(f"{out}/Images/{name}{state}.png", "-size", "32x32", "xc:none", "-fill", "#000000a0",
                   "-draw", "circle 16,16 16,1", "-fill", ink, "-draw", f"polygon {points}")


def ring_arc(start_degrees, sweep_degrees, radius=15, centre=20):
    """The arc as short straight strokes: ImageMagick fills the chord of its own arc primitives."""
    points = [(centre + radius * math.cos(math.radians(start_degrees + sweep_degrees * i / 12)),
               centre + radius * math.sin(math.radians(start_degrees + sweep_degrees * i / 12))) for i in range(13)]
    return " ".join(f"line {x0:.2f},{y0:.2f} {x1:.2f},{y1:.2f}" for (x0, y0), (x1, y1) in zip(points, points[1:]))


def spinner(out, work):
    """Eight frames of a bronze ring with a bright arc that turns a step each frame."""
    frames = []
    for step in range(8):
        frame = f"{work}/spinner{step}.png"
        magick(frame, "-size", "40x40", "xc:none", "-fill", "none", "-stroke", BRONZE_DARK, "-strokewidth", "4",
               "-draw", "circle 20,20 20,5", "-stroke", "#ffb060", "-draw", ring_arc(step * 45, 90))
        frames.append(frame)
    magick(f"{out}/Images/Spinner.mng", "-delay", "10", "-loop", "0", "-dispose", "background", *frames)


def details(out):
    # A streak of light for the glint that glides across the main page's title.
    magick(f"{out}/Images/Glint.png", "-size", "100x100", "radial-gradient:#fff0c0b0-#fff0c000", "-resize", "40x100!")
    # A backing plate for the options and login forms, and the frame drawn around each text field.
    magick(f"{out}/Images/FormPanel.png", "-size", "340x150", "xc:none", "-fill", "#00000070",
           "-stroke", BRONZE_DARK, "-strokewidth", "1", "-draw", "roundrectangle 0,0 339,149 10,10")
    magick(f"{out}/Images/FieldFrame.png", "-size", "264x34", "xc:none", "-fill", "#0a0604",
           "-stroke", BRONZE, "-strokewidth", "2", "-draw", "roundrectangle 1,1 262,32 4,4")
    # The seal shown beside the install folder once the game is installed there.
    magick(f"{out}/Images/Seal.png", "-size", "40x40", "xc:none", "-fill", "#8a2a1a", "-stroke", BRONZE_LIGHT,
           "-strokewidth", "2", "-draw", "circle 20,20 20,3", "-fill", PARCHMENT, "-stroke", "none",
           "-font", SERIF_BOLD, "-pointsize", "20", "-gravity", "center", "-annotate", "+0+0", "A")


def mask(out):
    """The window mask: the caption strip in the hit colour, the rest of the window opaque black."""
    magick(f"{out}/Images/Mask.png", "-size", "800x600", "xc:black", "-fill", CAPTION_HIT,
           "-draw", "rectangle 0,0 699,43")


def cursor(out, work):
    """A bronze arrow with a dark rim, 32x32, its hot spot at the tip, as a 32-bit cursor file."""
    raw = f"{work}/cursor.rgba"
    subprocess.run([CONVERT, "-size", "32x32", "xc:none", "-fill", BRONZE_LIGHT, "-stroke", "#1a0e06",
                    "-strokewidth", "2", "-draw", "polygon 1,1 1,24 7,18 12,29 16,27 11,17 19,17",
                    "-depth", "8", f"rgba:{raw}"], check=True)
    with open(raw, "rb") as source:
        rgba = source.read()
    side = 32
    rows = []
    for y in reversed(range(side)):  # bitmaps are stored bottom-up
        row = rgba[y * side * 4:(y + 1) * side * 4]
        rows.append(b"".join(bytes((row[i + 2], row[i + 1], row[i], row[i + 3])) for i in range(0, len(row), 4)))
    and_mask = b"".join(
        int("".join("1" if rgba[(y * side + x) * 4 + 3] == 0 else "0" for x in range(side)), 2).to_bytes(4, "big")
        for y in reversed(range(side)))
    header = struct.pack("<IiiHHIIiiII", 40, side, side * 2, 1, 32, 0, len(rows) * side * 4 + len(and_mask), 0, 0, 0, 0)
    image = header + b"".join(rows) + and_mask
    hot_x, hot_y = 1, 1
    directory = struct.pack("<HHH", 0, 2, 1) + struct.pack("<BBBBHHII", side, side, 0, 0, hot_x, hot_y, len(image), 22)
    with open(f"{out}/Cursors/Gauntlet.cur", "wb") as target:
        target.write(directory + image)


def emblem(path):
    """The keep's emblem, 48x48: the tower in bronze on an ash tile with a bronze rim, the beacon's ember
    above it."""
    magick(path, "-size", "48x48", "xc:none", "-fill", ASH, "-stroke", BRONZE, "-strokewidth", "2",
           "-draw", "roundrectangle 1,1 46,46 9,9", "-fill", BRONZE_LIGHT, "-stroke", "none",
           "-draw", "polygon 9,41 9,29 16,29 16,23 20,23 20,15 28,15 28,23 32,23 32,29 39,29 39,41",
           "-fill", ASH, "-draw", "rectangle 22,33 25,41", "-fill", "#ff8a2a", "-draw", "circle 24,9 24,5")


def icon(out, work):
    """The installer's icon: the emblem at 48, 32 and 16 pixels (32-bit bitmaps) in one icon file."""
    emblem(f"{work}/Emblem.png")
    subprocess.run([CONVERT, f"{work}/Emblem.png", "-define", "icon:auto-resize=48,32,16", f"{out}/Installer.ico"],
                   check=True)


def sounds(out, work):
    """The installer's sounds: short tones and a quiet theme; fixed stream serial numbers keep them the same."""
    tones = {
        "Theme": ["synth", "4", "sine", "110", "sine", "165", "remix", "1,2", "fade", "1", "4", "1", "vol", "0.3"],
        "Hover": ["synth", "0.05", "sine", "1200", "fade", "0", "0.05", "0.03", "vol", "0.3"],
        "PageLink": ["synth", "0.12", "sine", "660", "fade", "0", "0.12", "0.08", "vol", "0.5"],
        "ExternalLink": ["synth", "0.15", "sine", "880", "fade", "0", "0.15", "0.1", "vol", "0.5"],
        "Eula": ["synth", "0.2", "sine", "520", "fade", "0", "0.2", "0.1", "vol", "0.5"],
        "BeginInstall": ["synth", "0.6", "sine", "330", "sine", "495", "remix", "1,2", "fade", "0", "0.6", "0.3", "vol", "0.5"],
        "InstallFailed": ["synth", "0.5", "sine", "220", "fade", "0", "0.5", "0.3", "vol", "0.5"],
        "DiscSwap": ["synth", "0.5", "sine", "1480", "fade", "0", "0.5", "0.2", "vol", "0.5"],
    }
    for serial, (name, effects) in enumerate(sorted(tones.items()), 1):
        wav = f"{work}/{name}.wav"
        subprocess.run(["sox", "-R", "-q", "-n", "-r", "22050", "-c", "1", "-b", "16", wav, *effects], check=True)
        subprocess.run(["oggenc", "-Q", "--serial", str(serial), "-o", f"{out}/Audio/{name}.ogg", wav], check=True)


def main():
    if sys.argv[1] == "--game-icon":
        emblem(sys.argv[2])
        return
    out = sys.argv[1]
    for folder in ("Images", "Cursors", "Audio"):
        os.makedirs(f"{out}/{folder}", exist_ok=True)
    with tempfile.TemporaryDirectory() as work:
        backdrops(out)
        mask(out)
        button_set(out, "Button", (200, 40), 8)
        button_set(out, "SmallButton", (120, 32), 6)
        system_buttons(out)
        choice_sets(out)
        progress(out)
        slides(out)
        arrows(out)
        spinner(out, work)
        details(out)
        cursor(out, work)
        icon(out, work)
        sounds(out, work)


if __name__ == "__main__":
    main()
