.pragma library

// Panel records hold loosely typed values; the screens show and compare them
// as text: a string as itself, a number in its usual decimal form, anything
// else (absent included) as the empty text.
function textOf(value) {
    if (typeof value === "string")
        return value
    if (typeof value === "number")
        return isFinite(value) ? String(value) : ""
    if (typeof value === "boolean")
        return value ? "true" : "false"
    return ""
}

function record(value) {
    return value !== null && typeof value === "object" && !Array.isArray(value) ? value : ({})
}

function userLabel(user) {
    const name = record(user).name
    return typeof name === "string" ? name : "Kullanıcı"
}
