#!/bin/sh
# The SPI NOR board's job for the update engines (busybox sh), run by the
# guest's /init as "sh /in/job /out" once the chip's partitions are there.
# /in/engine names the engine: "mender" (board/spinor-engine.sh) or
# "swupdate" (board/spinor-swupdate.sh).
#
# Sets the engine up as a device would have it, its program and libraries
# from /in/ENGINE and /in/ENGINE/lib:
# - mender: /etc/mender/mender.conf with ArtifactVerifyKey,
#   /etc/mender/artifact_info (the artifact the device was made with),
#   /var/lib/mender/device_type, the project's Update Module as
#   /usr/share/mender/modules/v3/fwupdate;
# - swupdate: the signer's certificate as /etc/swupdate/cert.pem,
#   /etc/hwrevision, and the clock (the guest's starts in 1970, before
#   the certificate is valid; /in/now is the host's time).
# Then, for each line "NAME FILE" of /in/cases, in order: the install of
# /in/packages/FILE ("mender install", or "swupdate -v -k
# /etc/swupdate/cert.pem -i"), its output to /out/NAME.log, its exit
# status to /out/NAME.exit, the seconds it took to /out/NAME.seconds, and
# what the install script kept in /var/lib/fwupdate (report, status) to
# /out/NAME.report and /out/NAME.status when it ran.
out=$1
engine=$(cat /in/engine)

mkdir -p /lib/arm-linux-gnueabihf /usr/bin /tmp
cp "/in/$engine/lib/"* /lib/arm-linux-gnueabihf/
ln -sf /lib/arm-linux-gnueabihf/ld-linux-armhf.so.3 /lib/ld-linux-armhf.so.3
cp "/in/$engine/$engine" "/usr/bin/$engine"
chmod 0755 "/usr/bin/$engine"
case $engine in
  mender)
    mkdir -p /etc/mender /var/lib/mender /usr/share/mender/modules/v3
    cp /in/mender/mender.conf /in/mender/artifact-verify-key.pem /etc/mender/
    cp /in/mender/device_type /var/lib/mender/device_type
    cp /in/mender/artifact_info /etc/mender/artifact_info
    cp /in/mender/fwupdate /usr/share/mender/modules/v3/fwupdate
    chmod 0755 /usr/share/mender/modules/v3/fwupdate
    install_package() { /usr/bin/mender install "$1"; }
    ;;
  swupdate)
    mkdir -p /etc/swupdate
    cp /in/swupdate/cert.pem /etc/swupdate/cert.pem
    cp /in/swupdate/hwrevision /etc/hwrevision
    date -s "@$(cat /in/now)" > /dev/null
    install_package() { /usr/bin/swupdate -v -k /etc/swupdate/cert.pem -i "$1"; }
    ;;
  *)
    echo "engine-job: unknown engine '$engine'" > "$out/job.error"
    exit 1
    ;;
esac
"/usr/bin/$engine" --version > "$out/$engine-version" 2>&1

while read -r name package; do
  rm -rf /var/lib/fwupdate
  start=$(date +%s)
  install_package "/in/packages/$package" > "$out/$name.log" 2>&1
  echo $? > "$out/$name.exit"
  echo $(($(date +%s) - start)) > "$out/$name.seconds"
  if [ -f /var/lib/fwupdate/report ]; then
    cp /var/lib/fwupdate/report "$out/$name.report"
    cp /var/lib/fwupdate/status "$out/$name.status"
  fi
done < /in/cases
