#!/bin/sh
# Rebuilds the .fw fixtures with tools independent of the project's own zip code:
#   single.fw - Python's zipfile (deflate): single-device manifest, nested file elements, a member
#               stored as Image.BIN but listed as image.bin
#   multi.fw  - Info-ZIP zip: multibundle manifest with changelog (holding a zero byte), key material
# Run from anywhere: sh tests/data/bundle/make_fixtures.sh
set -eu
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

python3 - "$here/single.fw" <<'PY'
import sys, zipfile
manifest = b"""<?xml version="1.0" encoding="UTF-8"?>
<firmware>
  <meta_data>
    <comment>Pelkor release 4.1</comment>
    <bundle_id>pelkor-4.1.0</bundle_id>
  </meta_data>
  <device_constraints>
    <device_type>400</device_type>
  </device_constraints>
  <file name="top.rbf" type="fpga" media_num="0" invariant_filename_key="fpga_filename"
        invariant_filename_value="top.rbf" version_id="4.1" format="rbf"/>
  <images>
    <group>
      <file name="image.bin" type="mcu" media_num="1" version_id="4.1.7" format="bin"/>
    </group>
  </images>
</firmware>
"""
def add(z, name, data):
    info = zipfile.ZipInfo(name, date_time=(2024, 1, 1, 0, 0, 0))
    info.compress_type = zipfile.ZIP_DEFLATED
    z.writestr(info, data)
with zipfile.ZipFile(sys.argv[1], "w") as z:
    add(z, "manifest.xml", manifest)
    add(z, "top.rbf", bytes(range(256)) * 8)
    add(z, "Image.BIN", b"MCU image\n" * 50)
PY

mkdir "$work/m"
cd "$work/m"
cat > manifest.xml <<'XML'
<?xml version="1.0" encoding="UTF-8"?>
<firmware_multibundle>
  <meta_data>
    <comment>Tolvek S/Q release 9</comment>
    <bundle_id>tolvek-9.0.2</bundle_id>
  </meta_data>
  <changelog filename="CHANGELOG.txt"/>
  <bundle device_type="202" subarch="3">
    <file name="s3.rbf" type="fpga" media_num="0" format="rbf" encrypted="true" file_number="1"
          hash="00112233445566778899aabbccddeeff" file_key="0f0e0d0c0b0a09080706050403020100"
          iv="a0a1a2a3a4a5a6a7a8a9aaabacadaeaf"/>
  </bundle>
  <bundle device_type="18" subarch="0">
    <file name="q.bin" type="mcu" media_num="1" format="bin" encrypted="True" file_number="2"/>
  </bundle>
  <bundle device_type="202" subarch="1">
    <file name="s1.rbf" type="fpga" media_num="0" format="rbf" encrypted="false" file_number="3"/>
    <file name="web.zip" type="webzip" media_num="2"/>
  </bundle>
  <file name="stray.bin" type="other"/>
</firmware_multibundle>
XML
printf 'Release 9\n- faster upload\n\000garbage after the end\n' > CHANGELOG.txt
printf 'S3 FPGA image' > s3.rbf
printf 'Q MCU image' > q.bin
printf 'S1 FPGA image' > s1.rbf
printf 'PK web content' > web.zip
touch -d '2024-01-01 00:00:00' manifest.xml CHANGELOG.txt s3.rbf q.bin s1.rbf web.zip
rm -f "$here/multi.fw"
TZ=UTC zip -q -X -D "$here/multi.fw" manifest.xml CHANGELOG.txt s3.rbf q.bin s1.rbf web.zip
