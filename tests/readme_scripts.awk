# The README's code blocks whose second line names a maintainer script,
# each written to `to` "/" `prefix` and the script's name.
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
    text = text $0 "\n"
}
