#!/bin/sh
# The SPI NOR board's job for board/spinor-engine.sh (busybox sh), run by
# the guest's /init as "sh /in/job /out" once the chip's partitions are
# there.
#
# Sets up Mender's client as a device would have it: the client and its
# libraries (/in/mender, /in/mender/lib), /etc/mender/mender.conf with
# ArtifactVerifyKey, /etc/mender/artifact_info (the artifact the device
# was made with), /var/lib/mender/device_type, the project's Update
# Module as /usr/share/mender/modules/v3/fwupdate. Then, for each line
# "NAME ARTIFACT" of /in/cases, in order: "mender install
# /in/artifacts/ARTIFACT", its output to /out/NAME.log, its exit status
# to /out/NAME.exit, the seconds it took to /out/NAME.seconds, and what
# the module kept in /var/lib/fwupdate (report, status) to
# /out/NAME.report and /out/NAME.status when it ran.
out=$1

mkdir -p /lib/arm-linux-gnueabihf /usr/bin /etc/mender /var/lib/mender \
  /usr/share/mender/modules/v3 /tmp
cp /in/mender/lib/* /lib/arm-linux-gnueabihf/
ln -sf /lib/arm-linux-gnueabihf/ld-linux-armhf.so.3 /lib/ld-linux-armhf.so.3
cp /in/mender/mender /usr/bin/mender
cp /in/mender/mender.conf /in/mender/artifact-verify-key.pem /etc/mender/
cp /in/mender/device_type /var/lib/mender/device_type
cp /in/mender/artifact_info /etc/mender/artifact_info
cp /in/mender/fwupdate /usr/share/mender/modules/v3/fwupdate
chmod 0755 /usr/bin/mender /usr/share/mender/modules/v3/fwupdate
/usr/bin/mender --version > "$out/mender-version" 2>&1

while read -r name artifact; do
  rm -rf /var/lib/fwupdate
  start=$(date +%s)
  /usr/bin/mender install "/in/artifacts/$artifact" > "$out/$name.log" 2>&1
  echo $? > "$out/$name.exit"
  echo $(($(date +%s) - start)) > "$out/$name.seconds"
  if [ -f /var/lib/fwupdate/report ]; then
    cp /var/lib/fwupdate/report "$out/$name.report"
    cp /var/lib/fwupdate/status "$out/$name.status"
  fi
done < /in/cases
