#!/bin/sh
# Writes to standard output the multipart body of one upload of PICTURE (a
# file) from DEVICE_ID (default wrk-1) into project "bench"; the boundary is
# the one bench/upload.lua announces.
#   sh bench/multipart_body.sh PICTURE [DEVICE_ID] > body.bin
set -eu
picture=$1
device=${2:-wrk-1}
printf -- '--b0undaryb0undary\r\nContent-Disposition: form-data; name="project"\r\n\r\nbench\r\n'
printf -- '--b0undaryb0undary\r\nContent-Disposition: form-data; name="device_id"\r\n\r\n%s\r\n' "$device"
printf -- '--b0undaryb0undary\r\nContent-Disposition: form-data; name="file"; filename="p.jpg"\r\n\r\n'
cat "$picture"
printf -- '\r\n--b0undaryb0undary--\r\n'
