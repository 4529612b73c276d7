#!/bin/sh
# The SPI NOR board's job for board/spinor-swupdate.sh (busybox sh), run
# by the guest's /init as "sh /in/job /out" once the chip's partitions
# are there.
#
# Sets up SWUpdate as a device would have it: the program and its
# libraries (/in/swupdate, /in/swupdate/lib), the signer's certificate as
# /etc/swupdate/cert.pem, /etc/hwrevision, and the clock (the guest's
# starts in 1970, before the certificate is valid; /in/now is the host's
# time). Then, for each line "NAME IMAGE" of /in/cases, in order:
# "swupdate -v -k /etc/swupdate/cert.pem -i /in/swu/IMAGE", its output to
# /out/NAME.log, its exit status to /out/NAME.exit, and what the install
# script kept in /var/lib/fwupdate to /out/NAME.report and
# /out/NAME.status when it ran.
out=$1

mkdir -p /lib/arm-linux-gnueabihf /usr/bin /etc/swupdate /tmp
cp /in/swupdate/lib/* /lib/arm-linux-gnueabihf/
ln -sf /lib/arm-linux-gnueabihf/ld-linux-armhf.so.3 /lib/ld-linux-armhf.so.3
cp /in/swupdate/swupdate /usr/bin/swupdate
cp /in/swupdate/cert.pem /etc/swupdate/cert.pem
cp /in/swupdate/hwrevision /etc/hwrevision
chmod 0755 /usr/bin/swupdate
date -s "@$(cat /in/now)" > /dev/null
/usr/bin/swupdate --version > "$out/swupdate-version" 2>&1

while read -r name image; do
  rm -rf /var/lib/fwupdate
  start=$(date +%s)
  /usr/bin/swupdate -v -k /etc/swupdate/cert.pem -i "/in/swu/$image" > "$out/$name.log" 2>&1
  echo $? > "$out/$name.exit"
  echo $(($(date +%s) - start)) > "$out/$name.seconds"
  if [ -f /var/lib/fwupdate/report ]; then
    cp /var/lib/fwupdate/report "$out/$name.report"
    cp /var/lib/fwupdate/status "$out/$name.status"
  fi
done < /in/cases
