#!/bin/sh
# Writes to standard output the multipart body of one upload of PICTURE (a
# file) from DEVICE_ID (default wrk-1) into project "bench"; the boundary is
# the one bench/upload.lua announces.
# With "sha256" as the third argument the body also carries the picture's
# digest in the sha256 field, before the file.
#   sh bench/multipart_body.sh PICTURE [DEVICE_ID] [sha256] > body.bin
set -eu
picture=$1
device=${2:-wrk-1}
printf -- '--b0undaryb0undary\r\nContent-Disposition: form-data; name="project"\r\n\r\nbench\r\n'
printf -- '--b0undaryb0undary\r\nContent-Disposition: form-data; name="device_id"\r\n\r\n%s\r\n' "$device"
if [ "${3:-}" = sha256 ]; then
    printf -- '--b0undaryb0undary\r\nContent-Disposition: form-data; name="sha256"\r\n\r\n%s\r\n' \
        "$(sha256sum "$picture" | cut -d' ' -f1)"
fi
printf -- '--b0undaryb0undary\r\nContent-Disposition: form-data; name="file"; filename="p.jpg"\r\n\r\n'
cat "$picture"
printf -- '\r\n--b0undaryb0undary--\r\n'
