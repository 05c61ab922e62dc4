# The README's code blocks whose second line names a maintainer script,
# each written to `to` "/" `prefix` and the script's name; those for a
# package whose older versions shipped the databases get "keep-" before it.
#
#   awk -v to=DIR [-v prefix=PACKAGE.] -f readme_scripts.awk README.md
/^```sh$/ { inside = 1; line = 0; text = ""; next }
/^```$/ && inside {
    inside = 0
    if (name != "") {
        file = to "/" prefix name
        printf "%s", text > file
        close(file)
    }
    name = ""
    next
}
inside {
    line++
    if (line == 2 && match($0, /^# (preinst|postinst|prerm|postrm):/))
        name = substr($0, 3, RLENGTH - 3)
    if (line == 2 && match($0, /^# (preinst|postinst), for a package whose versions before/))
        name = "keep-" substr($0, 3, index($0, ",") - 3)
    text = text $0 "\n"
}
