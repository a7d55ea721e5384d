"""A GraphQL endpoint over HTTP, shared by the services that speak it: the
schema loaded with graphql-core 3 in the background (the listener starts
meanwhile), each request checked as the real back end would, and validation
problems answered as GRAPHQL_VALIDATION_FAILED errors.

A request the endpoint refuses: no JSON object, unknown envelope members, a
document that does not parse or validate, no single operation of the given
name, variables that are no object, undeclared or of the wrong type."""
import sys
import threading

from exchange import Refusal, Reply

ENVELOPE = ("query", "operationName", "variables", "extensions")


class GraphQLEndpoint:
    def __init__(self, name, schema_path, adjust=None):
        """adjust(graphql, schema) may change the schema once it is built
        (scalars' parsers, for instance)."""
        self.name = name
        self.graphql = None
        self.schema = None
        self.failure = None
        self._get_variable_values = None
        self._loaded = threading.Event()
        threading.Thread(target=self._load, args=(schema_path, adjust), name="schema", daemon=True).start()

    def _load(self, schema_path, adjust):
        try:
            import graphql as module
            from graphql.execution.values import get_variable_values
            if module.version_info.major != 3:
                raise ImportError("graphql-core 3 is needed, found %s" % module.version)
            with open(schema_path) as f:
                schema = module.build_schema(f.read())
            if adjust is not None:
                adjust(module, schema)
            self.graphql, self._get_variable_values, self.schema = module, get_variable_values, schema
        except (ImportError, OSError) as e:
            self.failure = "no GraphQL schema: %s" % e
            print("%s: %s" % (self.name, self.failure), file=sys.stderr, flush=True)
        self._loaded.set()

    def ready(self):
        self._loaded.wait()
        return self.schema is not None

    def check(self, request):
        """The problems the endpoint refuses the request for, the parsed
        document and the envelope."""
        if not self.ready():
            return [self.failure], None, None
        graphql = self.graphql
        try:
            body = request.json()
        except Refusal as refusal:
            return refusal.reply.problems, None, None
        if not isinstance(body, dict):
            return ["the body is no JSON object"], None, None
        problems = ["unknown envelope member %r" % k for k in body if k not in ENVELOPE]
        query, name, variables = body.get("query"), body.get("operationName"), body.get("variables")
        if not isinstance(query, str):
            return problems + ["no query text"], None, None
        try:
            document = graphql.parse(query)
        except graphql.GraphQLError as e:
            return problems + [e.message], None, None
        problems += [e.message for e in graphql.validate(self.schema, document)]
        operations = [d for d in document.definitions if isinstance(d, graphql.OperationDefinitionNode)]
        if name:
            operations = [d for d in operations if d.name is not None and d.name.value == name]
        if len(operations) != 1:
            return problems + ["no single operation named %r" % name], document, body
        if variables is not None and not isinstance(variables, dict):
            return problems + ["the variables are no object"], document, body
        declared = {v.variable.name.value for v in operations[0].variable_definitions}
        problems += ["undeclared variable %s" % v for v in (variables or {}) if v not in declared]
        coerced = self._get_variable_values(self.schema, operations[0].variable_definitions, variables or {})
        if isinstance(coerced, list):
            problems += [e.message for e in coerced]
        return problems, document, body

    def refusal(self, request, problems):
        """The reply to a request with problems, or None."""
        if self.schema is None:
            return Reply.json(500, {"error": self.failure}, problems=problems)
        if not problems:
            return None
        status = 415 if request.header("content-type").split(";")[0].strip() != "application/json" else 400
        errors = [{"message": p, "extensions": {"code": "GRAPHQL_VALIDATION_FAILED"}} for p in problems]
        return Reply.json(status, {"errors": errors}, problems=problems)

    def execute(self, document, body, root):
        """The reply of a checked operation over root; errors with the codes
        the resolvers gave (INTERNAL_SERVER_ERROR otherwise), and the
        messages of those with BAD_USER_INPUT as the journal's problems."""
        result = self.graphql.execute_sync(self.schema, document, root_value=root,
                                           variable_values=body.get("variables") or {},
                                           operation_name=body.get("operationName") or None)
        reply = {"data": result.data}
        refused = []
        if result.errors:
            reply["errors"] = []
            for e in result.errors:
                error = e.formatted
                error.setdefault("extensions", {}).setdefault("code", "INTERNAL_SERVER_ERROR")
                reply["errors"].append(error)
                if error["extensions"]["code"] == "BAD_USER_INPUT":
                    refused.append(e.message)
        return Reply.json(200, reply, problems=refused)

    def fail(self, message, code):
        return self.graphql.GraphQLError(message, extensions={"code": code})
