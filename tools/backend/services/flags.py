"""The feature flags of the API host, beside the catalogue on "/v2": the
query "flags" evaluates the named flags that the world's "flags" section
holds ("values": {name: properties}) and hands out its "resolve_token"; the
mutation "applyFlags" takes acknowledgements quoting that token.

FetchFlags carries the player's user context in "x-user-agent": compact
JSON of exactly the five texts account, device, platform, platformVersion
and soundZone, in that order; anything else is a problem of the request.
Both want a bearer token (UNAUTHENTICATED otherwise); a resolve token the
back end did not hand out fails applyFlags with BAD_USER_INPUT."""
import json
import re

USER_CONTEXT = ("account", "device", "platform", "platformVersion", "soundZone")
DEFAULT_RESOLVE_TOKEN = "resolve-0"
_DATE_TIME = re.compile(r"\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z")


def adjust_schema(graphql, schema):
    def date_time(value):
        if not isinstance(value, str) or not _DATE_TIME.fullmatch(value):
            raise graphql.GraphQLError("DateTime must read YYYY-MM-DDTHH:MM:SS.mmmZ, not %r" % (value,),
                                       extensions={"code": "BAD_USER_INPUT"})
        return value
    schema.type_map["DateTime"].parse_value = date_time


def user_context_problems(request, body):
    """What is wrong with the user context of a FetchFlags request."""
    if not isinstance(body, dict) or body.get("operationName") != "FetchFlags":
        return []
    text = request.header("x-user-agent")
    try:
        value = json.loads(text)
    except ValueError:
        return ["x-user-agent is no JSON: %r" % text]
    if not isinstance(value, dict) or tuple(value) != USER_CONTEXT or \
            not all(isinstance(v, str) for v in value.values()):
        return ["x-user-agent is not the five texts of the user context in order: %r" % text]
    if json.dumps(value, separators=(",", ":"), ensure_ascii=False) != text:
        return ["x-user-agent is not compact JSON: %r" % text]
    return []


def flag_fields(world, token, fail):
    """The root fields of the flags over the world (its lock held)."""
    def section():
        return world.section("flags")

    def signed_in():
        if token is None:
            raise fail("sign in first", "UNAUTHENTICATED")

    def flags(info, flags, properties=None):
        signed_in()
        values = section().get("values", {})
        evaluated = []
        for name in flags:
            if name in values:
                value = values[name]
                evaluated.append({"name": name,
                                  "properties": value if isinstance(value, str) else json.dumps(value)})
        return {"flags": evaluated, "resolveToken": section().get("resolve_token", DEFAULT_RESOLVE_TOKEN)}

    def apply_flags(info, currentClientTime, events, resolveToken):
        signed_in()
        if resolveToken != section().get("resolve_token", DEFAULT_RESOLVE_TOKEN):
            raise fail("unknown resolve token %r" % resolveToken, "BAD_USER_INPUT")
        return True

    return {"flags": flags, "applyFlags": apply_flags}
