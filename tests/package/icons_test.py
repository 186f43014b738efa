"""The desktop icons in the build tree, read back with readers we did not write: PIL (the
PNG, ICO and ICNS decoders) and file(1). Each container entry must decode to exactly the
pixels of the PNG of its size, so a wrong offset, length or size field shows here."""
import os
import subprocess
import unittest

from PIL import Image

ICONS = os.environ['VELMOT_ICON_DIR']
EMBEDDED_LOGO = os.environ['VELMOT_EMBEDDED_LOGO']
PNGS = {'32x32.png': 32, '128x128.png': 128, '128x128@2x.png': 256}


def path(name):
    return os.path.join(ICONS, name)


def pixels(name):
    with Image.open(path(name)) as im:
        return im.convert('RGBA').tobytes()


def describe(name):
    return subprocess.run(['file', '-b', path(name)], capture_output=True, text=True, check=True).stdout.strip()


class Icons(unittest.TestCase):
    def test_pngs_have_their_sizes(self):
        for name, side in PNGS.items():
            with self.subTest(name), Image.open(path(name)) as im:
                self.assertEqual((im.format, im.size, im.mode), ('PNG', (side, side), 'RGBA'))
                self.assertIn('PNG image data, %d x %d, 8-bit/color RGBA, non-interlaced' % (side, side), describe(name))
                # The logo's rounded corners leave the corner pixel clear at every size.
                self.assertEqual(im.getpixel((0, 0))[3], 0)

    def test_desktop_icon_is_the_embedded_logo(self):
        with open(path('128x128.png'), 'rb') as a, open(EMBEDDED_LOGO, 'rb') as b:
            self.assertEqual(a.read(), b.read())

    def test_ico_entries_decode_to_the_pngs(self):
        self.assertIn('MS Windows icon resource - 3 icons', describe('icon.ico'))
        with Image.open(path('icon.ico')) as im:
            self.assertEqual(im.format, 'ICO')
            self.assertEqual(im.info['sizes'], {(32, 32), (128, 128), (256, 256)})
            for side, png in ((32, '32x32.png'), (128, '128x128.png'), (256, '128x128@2x.png')):
                with self.subTest(side=side):
                    im.size = (side, side)
                    im.load()
                    self.assertEqual(im.size, (side, side))
                    self.assertEqual(im.convert('RGBA').tobytes(), pixels(png))

    def test_icns_entries_decode_to_the_pngs(self):
        self.assertIn('Mac OS X icon', describe('icon.icns'))
        data = open(path('icon.icns'), 'rb').read()
        self.assertEqual(int.from_bytes(data[4:8], 'big'), len(data))  # PIL does not look at it
        with Image.open(path('icon.icns')) as im:
            self.assertEqual(im.format, 'ICNS')
            self.assertEqual(set(im.info['sizes']), {(32, 32, 1), (128, 128, 1), (256, 256, 1), (128, 128, 2)})
            for size, png in (((32, 32, 1), '32x32.png'), ((128, 128, 1), '128x128.png'),
                              ((256, 256, 1), '128x128@2x.png'), ((128, 128, 2), '128x128@2x.png')):
                with self.subTest(size=size):
                    im.size = size
                    im.load()
                    self.assertEqual(im.convert('RGBA').tobytes(), pixels(png))


if __name__ == '__main__':
    unittest.main(verbosity=2)
