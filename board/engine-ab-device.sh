#!/bin/sh
# The device's side of board/spinor-mender-ab.sh (busybox sh), run by
# each slot's job as "sh /tmp/update/device.sh /out" once the delivery
# (a tar after a size line in the data partition, mtd5) is in
# /tmp/update. It says on the console how far the job is, by the
# guest's uptime.
#
# Sets the device up as a fleet's has it: Debian's armhf mender-client
# (from /tmp/update/mender.tar.gz: the program, its libraries, the
# configuration with ArtifactVerifyKey, artifact_info, device_type and
# the project's Update Module as /usr/share/mender/modules/v3/fwupdate),
# and libubootenv's fw_printenv and fw_setenv on /dev/mtd1 and /dev/mtd2
# (/etc/fw_env.config), on PATH for the module.
#
# /var/lib (Mender's store, the payload it keeps between the install and
# the commit, the module's state folder) stands for the device's
# persistent file system: the host keeps it in the data partition from
# 20 MiB on (a 64 KiB block whose first line is the tar's size, then
# the tar), as the last boot that finished left it. The job restores it
# first and puts its new copy in /out/state.tar last. The console carries
# /out at some 15 kB/s, so a file of 64 KiB or more (the payload Mender
# keeps: the updater) travels as its sha256 and path in
# var/lib/large-files, and is restored from the payload of an artifact
# in the delivery with that sha256; none that matches leaves it out,
# which the commit's log shows.
#
# Then each line "NAME COMMAND [ARTIFACT]" of /tmp/update/steps, in
# order: "mender COMMAND [/tmp/update/ARTIFACT]" (install, commit,
# rollback), its output to /out/NAME.log and its exit status to
# /out/NAME.exit. Last: "mender show-artifact" to /out/artifact, the
# environment (fw_printenv) to /out/printenv and the module's state
# folder to /out/fwupdate/.
out=$1
u=/tmp/update

tar -xzf "$u/mender.tar.gz" -C "$u" || echo "board: the delivery has no mender.tar.gz"
mkdir -p /lib/arm-linux-gnueabihf /usr/bin /etc/mender /var/lib/mender \
  /usr/share/mender/modules/v3
cp "$u/mender/lib/"* /lib/arm-linux-gnueabihf/
ln -sf /lib/arm-linux-gnueabihf/ld-linux-armhf.so.3 /lib/ld-linux-armhf.so.3
cp "$u/mender/mender" /usr/bin/mender
chmod 0755 /usr/bin/mender
cp "$u/mender/mender.conf" "$u/mender/artifact-verify-key.pem" "$u/mender/artifact_info" \
  /etc/mender/
cp "$u/mender/device_type" /var/lib/mender/device_type
cp "$u/mender/fwupdate" /usr/share/mender/modules/v3/fwupdate
chmod 0755 /usr/share/mender/modules/v3/fwupdate

printf '/dev/mtd1 0x0 0x10000\n/dev/mtd2 0x0 0x10000\n' > /etc/fw_env.config
for tool in fw_printenv fw_setenv; do
  printf '#!/bin/sh\nexec %s/uenv/lib/ld-linux-armhf.so.3 --library-path %s/uenv/lib %s/uenv/bin/%s -c /etc/fw_env.config "$@"\n' \
    "$u" "$u" "$u" "$tool" > "/bin/$tool"
  chmod 0755 "/bin/$tool"
done

echo "board: uptime $(cut -d ' ' -f 1 /proc/uptime) s: Mender set up"
# The persistent /var/lib, as the last finished boot left it.
size=$(dd if=/dev/mtd5 bs=65536 skip=320 count=1 2> /dev/null | head -n 1 | tr -d '\377')
case $size in
  '' | *[!0-9]*) echo "board: no saved /var/lib" ;;
  *)
    dd if=/dev/mtd5 bs=65536 skip=321 count=$(((size + 65535) / 65536)) 2> /dev/null |
      tar -xf - -C /
    echo "board: /var/lib restored ($size bytes)" ;;
esac
if [ -f /var/lib/large-files ]; then
  for a in "$u"/*.mender; do
    [ -f "$a" ] || continue
    tar -xOf "$a" data/0000.tar.gz | tar -xzOf - fwupdate > /tmp/payload
    sum=$(sha256sum < /tmp/payload | cut -d ' ' -f 1)
    while read -r want path; do
      [ "$want" = "$sum" ] && cp /tmp/payload "$path" && echo "board: $path restored from $a"
    done < /var/lib/large-files
  done
  rm -f /tmp/payload /var/lib/large-files
fi

while read -r name command artifact; do
  echo "board: uptime $(cut -d ' ' -f 1 /proc/uptime) s: mender $command $artifact"
  if [ -n "$artifact" ]; then
    /usr/bin/mender "$command" "$u/$artifact" < /dev/null > "$out/$name.log" 2>&1
  else
    /usr/bin/mender "$command" < /dev/null > "$out/$name.log" 2>&1
  fi
  echo $? > "$out/$name.exit"
  echo "board: mender $command: exit $(cat "$out/$name.exit")"
done < "$u/steps"

echo "board: uptime $(cut -d ' ' -f 1 /proc/uptime) s: the steps done"
/usr/bin/mender show-artifact > "$out/artifact" 2>&1
fw_printenv > "$out/printenv" 2>&1
mkdir -p "$out/fwupdate"
for f in /var/lib/fwupdate/*; do
  # The kept updaters are large: the reports, statuses and records only.
  [ -f "$f" ] && [ "$(wc -c < "$f")" -lt 65536 ] && cp "$f" "$out/fwupdate/"
done
rm -rf /tmp/state
mkdir -p /tmp/state/var/lib
cp -a /var/lib/mender /tmp/state/var/lib/
[ -d /var/lib/fwupdate ] && cp -a /var/lib/fwupdate /tmp/state/var/lib/
: > /tmp/state/var/lib/large-files
find /tmp/state/var/lib -type f -size +63k | while read -r f; do
  echo "$(sha256sum < "$f" | cut -d ' ' -f 1) ${f#/tmp/state}" >> /tmp/state/var/lib/large-files
  rm -f "$f"
done
tar -cf "$out/state.tar" -C /tmp/state var/lib
cp /tmp/state/var/lib/large-files "$out/large-files"
ls -lR /var/lib > "$out/var-lib" 2>&1
echo "board: uptime $(cut -d ' ' -f 1 /proc/uptime) s: /var/lib kept"
